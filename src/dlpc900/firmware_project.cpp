/*
 * Checks a base firmware file, an optional start-up batch and a set of pattern frames, and packs
 * them with a manifest and a readme into a project folder and a ZIP of that folder.
 * _export_editor_firmware_project turns editor patterns into physical frames and table rows and
 * hands them to export_firmware_project, which does the writing. Inputs are audited first, then
 * everything is built in a temporary folder beside the destination, and the finished folder and
 * archive are renamed into place. An error on the way removes what the export has placed.
 */
#include "dlpc900/firmware_project.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <QImage>
#include <QImageWriter>
#include <QString>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "dlpc900/errors.hpp"
#include "dlpc900/experiment.hpp"
#include "dlpc900/prestored.hpp"
#include "dlpc900/support/file_io.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/iconv_codec.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"
#include "dlpc900/support/time_format.hpp"

namespace dlpc900 {

namespace fs = std::filesystem;
using support::Image;
using support::ImageMode;
using support::List;
using support::Map;
using support::Value;

namespace {

// readme_text spells these three folder names out in its own text, so a change here needs the same
// change there.
constexpr std::string_view BASE_FOLDER = "01_base_firmware";
constexpr std::string_view PATTERN_FOLDER = "02_patterns";
constexpr std::string_view BATCH_FOLDER = "03_startup_batch";
constexpr std::string_view STAGING_PREFIX = ".dlpc900-firmware-project-";
constexpr int ZIP_DEFLATE_LEVEL = 6;
// Limits only the part taken from the pattern's name; the number in front and a possible suffix
// for duplicates come on top.
constexpr std::size_t MAX_STEM_NAME_CHARS = 48;

// Lower-case digits are left out because audit_startup_batch converts each command to upper case
// before it is searched.
bool is_upper_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// A byte copy that keeps the permission bits and the access and modification times.
void copy_with_times(const fs::path& from, const fs::path& to) {
  // With copy_options::none an existing target is an error, so nothing is overwritten.
  fs::copy_file(from, to, fs::copy_options::none);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) support::raise_os_error(errno, from);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) support::raise_os_error(errno, to);
  // The mask removes the file type from st_mode: 0100644 becomes 0644.
  fs::permissions(to, static_cast<fs::perms>(st.st_mode & 07777));
}

// The folder that staging happens in; removed with everything in it when the export ends.
class StagingFolder {
 public:
  // The folder must lie beside the destination, because a rename works only within one file
  // system. mkdtemp replaces the X characters in the string itself, so it needs a writable buffer,
  // and path_ is taken after the call.
  explicit StagingFolder(const fs::path& parent) {
    std::string templ = (parent / (std::string(STAGING_PREFIX) + "XXXXXX")).string();
    if (!::mkdtemp(templ.data())) support::raise_os_error(errno, parent);
    path_ = templ;
  }
  ~StagingFolder() {
    // The destructor may run while an exception is in flight, so a failed clean-up is swallowed
    // and cannot hide the first error or end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

[[noreturn]] void raise_zip_error(zip_error_t* error) {
  // Only a ZIP_ET_SYS error carries an errno value. For the library's other error kinds the
  // OSError gets 0.
  const int system = zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
  throw OSError(std::string("ZIP: ") + zip_error_strerror(error), system);
}

// Every regular file below `folder`, relative, in the order Python sorts paths: part by part.
std::vector<fs::path> sorted_files(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(folder));
  // Comparing whole parts differs from comparing text: "a/z" comes before "a-b/c" because "a" is
  // less than "a-b", while as plain text "-" sorts before "/". Directory iteration has no fixed
  // order, so without the sort the archive's entry order could change from run to run.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });
  return files;
}

// One entry per file of `folder`, named "<folder name>/<path inside>", deflated, no folder
// entries.
void write_project_zip(const fs::path& folder, const fs::path& zip_path) {
  int error_code = 0;
  // ZIP_EXCL makes the call fail when the file already exists, so entries are never added to an
  // old archive.
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_EXCL, &error_code);
  if (!archive) {
    // There is no archive object to ask after a failed open, so an error object is built from the
    // returned code.
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    raise_zip_error(&error);
  }
  try {
    // The folder's own name leads each entry, so unpacking gives one folder and does not scatter
    // files.
    const std::string prefix = folder.filename().string() + "/";
    for (const fs::path& relative : sorted_files(folder)) {
      const fs::path file = folder / relative;
      zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1);  // -1: to the end
      if (!source) raise_zip_error(zip_get_error(archive));
      const std::string name = prefix + relative.generic_string();
      const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        // zip_file_add takes over the source only on success; after a failure it still belongs to
        // this function and must be freed here.
        zip_source_free(source);
        raise_zip_error(zip_get_error(archive));
      }
      if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                   ZIP_DEFLATE_LEVEL) < 0)
        raise_zip_error(zip_get_error(archive));
    }
    // libzip reads the source files and writes the archive only at this call, so they must stay in
    // place until it returns. On failure the archive object is still open, and the handler below
    // discards it.
    if (zip_close(archive) < 0) raise_zip_error(zip_get_error(archive));
  } catch (...) {
    zip_discard(archive);
    throw;
  }
}

// Writes frames as uncompressed 24-bit BMP files with the gray value in all three channels. Qt
// writes 24-bit BMPs from RGB32 rows, so the frame goes straight into one RGB32 buffer that is
// reused for every frame of an export (a fresh 8 MB buffer per frame costs its first touch).
class GrayBmpWriter {
 public:
  // Returns how many of the 256 gray levels occur in the frame.
  int write(const Image& gray, const fs::path& path) {
    // A new buffer is made only when the size changes, so frames of one size share it. Each pixel
    // is overwritten below, and nothing of the previous frame remains.
    if (canvas_.width() != gray.width() || canvas_.height() != gray.height())
      canvas_ = QImage(gray.width(), gray.height(), QImage::Format_RGB32);
    // Marks each gray value that occurs. A frame of only 0 and 255 gives 2, and a uniform frame
    // gives 1.
    std::array<bool, 256> present{};
    for (int y = 0; y < gray.height(); ++y) {
      // Reads one byte per pixel, so the caller must pass an image in mode L;
      // export_firmware_project converts the others first.
      const std::uint8_t* in = gray.row(y);
      auto* out = reinterpret_cast<QRgb*>(canvas_.scanLine(y));
      for (int x = 0; x < gray.width(); ++x) {
        present[in[x]] = true;
        out[x] = qRgb(in[x], in[x], in[x]);
      }
    }
    QImageWriter writer(QString::fromStdString(path.string()), "BMP");
    if (!writer.write(canvas_))
      throw OSError("cannot write " + path.string() + ": " + writer.errorString().toStdString());
    return static_cast<int>(std::count(present.begin(), present.end(), true));
  }

 private:
  QImage canvas_;
};

std::string readme_text(std::int64_t pattern_count, bool require_auto_start) {
  // The array size must match the number of lines. If it were larger, the readme would end in
  // extra blank lines; if smaller, the code would not compile.
  const std::array<std::string, 17> lines = {
      "Quorvel — TI DLPC900 完整固件构建工程",
      "",
      "重要：本工程包不是可刷写的完整固件镜像，也没有修改基础固件。",
      "目标硬件：单 DLPC900 + DLP6500（1920×1080）",
      support::format("图案数量：%d", pattern_count),
      std::string("要求上电自动运行：") + (require_auto_start ? "是" : "否"),
      "",
      "推荐流程：",
      "1. 安装并打开 TI 官方 DLPC900REF-GUI。",
      "2. 在 Firmware 页面选择 01_base_firmware 中与 DLP6500/单 DLPC900 匹配的基础 .img。",
      "3. 按 firmware-project-manifest.json 的顺序导入 02_patterns 中的 BMP，配置 Pattern "
      "LUT/Image "
      "LUT 与曝光、暗场、触发和循环。",
      "4. 使用 TI GUI 的 Command Log/Batch 功能加载或重建 03_startup_batch 中的批处理。",
      "5. 在 Firmware 页面启用图案与批处理包含项，使用 Update Firmware 生成新的完整 .img。",
      "6. 回到 Quorvel 的“离线部署与维护”，先审计生成镜像并记录 SHA-256。",
      "7. 首次烧写只使用 TI 官方工具、备用板和可恢复供电；确认 DMD 型号及固件匹配后再更新。",
      "",
      "本软件不会把普通 BMP/PNG/RLE 字节直接写入 Flash，也不会绕过 TI 固件容器生成器。",
  };
  // The UTF-8 byte-order mark lets Windows editors recognise the encoding of the Chinese text.
  std::string text = "\xEF\xBB\xBF";
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// An absent number becomes an empty Value, so the manifest keeps the key and a reader can tell
// "not found" from a line number.
Value optional_int(const std::optional<std::int64_t>& value) {
  return value ? Value(*value) : Value();
}

}  // namespace

Map FirmwareProjectResult::to_dict() const {
  return Map{{"project_dir", project_dir.string()},
             {"zip_path", zip_path.string()},
             {"manifest_path", manifest_path.string()},
             {"pattern_count", pattern_count},
             {"base_firmware_sha256", base_firmware_sha256},
             {"startup_batch_sha256", startup_batch_sha256}};
}

// ---- Start-up batch ----

std::string _decode_batch_text(std::string_view bytes) {
  // Tries the strictest reading first: UTF-8, then UTF-16, then GB 18030, and last Latin-1, which
  // accepts any bytes. The function therefore always returns text, and bytes of an unknown
  // encoding do not stop the audit.
  std::string_view utf8 = bytes;
  if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
  if (support::is_valid_utf8(utf8)) return std::string(utf8);

  // Almost any even number of bytes decodes as UTF-16, so without a byte-order mark only bytes
  // with a NUL in them (as the ASCII commands of a real UTF-16 batch have) are taken for it; a
  // GB 18030 or Latin-1 batch of even length would otherwise read as CJK noise.
  std::string_view utf16 = bytes;
  const char* order = "UTF-16LE";
  // A byte-order mark is enough by itself: UTF-16 text made only of Chinese characters may hold no
  // NUL byte at all.
  bool marked = true;
  if (utf16.substr(0, 2) == "\xFF\xFE") {
    utf16.remove_prefix(2);
  } else if (utf16.substr(0, 2) == "\xFE\xFF") {
    utf16.remove_prefix(2);
    order = "UTF-16BE";
  } else {
    marked = false;
  }
  if (marked || bytes.find('\0') != std::string_view::npos)
    if (auto text = support::decode_strict(utf16, order)) return *text;
  if (auto text = support::decode_strict(bytes, "GB18030")) return *text;

  std::string latin1;
  // Each byte becomes at most two bytes of UTF-8.
  latin1.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      latin1 += static_cast<char>(c);
    } else {
      // Splits the byte into its top two and lower six bits: 0xE9 becomes 0xC3 0xA9.
      latin1 += static_cast<char>(0xC0 | (c >> 6));
      latin1 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return latin1;
}

bool _contains_numeric_value(std::string_view command, std::int64_t value) {
  // Only the text after the first colon is searched, so digits in the command's name cannot match.
  // A command without a colon is searched whole.
  const std::size_t colon = command.find(':');
  const std::string_view part =
      colon == std::string_view::npos ? command : command.substr(colon + 1);
  const std::string hex = support::format("%X", value);
  const std::string decimal = std::to_string(value);

  // Zeros are optional, so a value whose digits start with "0" may borrow them.
  const auto digits_after_zeros = [&](std::size_t from, std::string_view digits, bool bounded) {
    std::size_t end = from;
    while (end < part.size() && part[end] == '0') ++end;
    // Tries the position after all zeros first and then steps back through them. For "03" and
    // value 3 the first try matches; for "00" and value 0 it finds nothing left, and one step back
    // finds the last "0". The condition compares before it decrements, so k never goes below from.
    for (std::size_t k = end + 1; k-- > from;) {
      if (part.substr(k, digits.size()) != digits) continue;
      const std::size_t after = k + digits.size();
      if (!bounded || after >= part.size() || !is_upper_hex_digit(part[after])) return true;
    }
    return false;
  };
  for (std::size_t at = part.find("0X"); at != std::string_view::npos; at = part.find("0X", at + 1))
    if (digits_after_zeros(at + 2, hex, false)) return true;
  for (std::size_t i = 0; i < part.size(); ++i) {
    // A decimal number must not start in the middle of another one: in "13" the 3 follows a digit
    // and is skipped. The bounded search does the same at the other end, so "30" is not taken for
    // 3.
    if (i > 0 && is_upper_hex_digit(part[i - 1])) continue;
    if (digits_after_zeros(i, decimal, true)) return true;
  }
  return false;
}

StartupBatchAudit audit_startup_batch(const fs::path& path, bool require_auto_start) {
  std::error_code ec;
  // The result keeps the resolved path, and the export copies from that path, so a link is
  // followed here once.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec || !fs::is_regular_file(resolved, ec)) throw FileNotFoundError(path.string());
  const std::string limit_text =
      support::format("启动批处理超过 %s 字节安全上限",
                      support::format_value(static_cast<std::int64_t>(MAX_BATCH_BYTES), ","));
  // A log picked by mistake can be gigabytes: judge the size before reading, and never read more
  // than one byte past the limit (the file may grow meanwhile).
  if (fs::file_size(resolved, ec) > MAX_BATCH_BYTES && !ec) throw ValueError(limit_text);
  // The extra byte shows that a file is too long: a result longer than the limit means there was
  // more to read.
  const std::string data = support::read_file_prefix(resolved, MAX_BATCH_BYTES + 1);
  if (data.empty()) throw ValueError("启动批处理文件为空");
  if (data.size() > MAX_BATCH_BYTES) throw ValueError(limit_text);

  StartupBatchAudit audit;
  audit.path = resolved.string();
  audit.size = static_cast<std::int64_t>(data.size());
  audit.sha256 = support::sha256_hex(std::string_view(data));

  const std::string text = _decode_batch_text(data);
  std::int64_t line_number = 0;
  for (std::string_view line : support::py_splitlines(text)) {
    // Counts blank and comment lines too, so the reported numbers match those in a text editor,
    // starting from 1.
    ++line_number;
    const std::string trimmed = support::py_strip(line);
    if (trimmed.empty() || trimmed.starts_with("#") || trimmed.starts_with(";") ||
        trimmed.starts_with("//"))
      continue;
    std::string command;
    // Runs of white space shrink to one blank and letters become upper case, so spacing and case
    // do not affect the searches below.
    for (std::string_view word : support::py_split(trimmed)) {
      if (!command.empty()) command += ' ';
      command += word;
    }
    command = support::ascii_upper(std::move(command));
    // Any line that is neither blank nor a comment counts, whether or not its command is known.
    ++audit.command_count;
    if (!audit.mode_line && command.find("DISP_MODE") != std::string::npos &&
        _contains_numeric_value(command, 3))
      audit.mode_line = line_number;
    if (command.find("PAT_START_STOP") != std::string::npos && _contains_numeric_value(command, 2))
      audit.start_line = line_number;
  }
  if (audit.command_count == 0) throw ValueError("启动批处理没有可识别的命令行");
  audit.has_prestored_mode = audit.mode_line.has_value();
  audit.has_start_command = audit.start_line.has_value();
  // Without require_auto_start a batch that is not ready is still accepted, and the findings are
  // only recorded in the result.
  if (require_auto_start && !audit.auto_start_ready())
    throw ValueError(
        "启动批处理未通过上电自动运行预检：必须先包含 DISP_MODE : 0x03，再包含 PAT_START_STOP : "
        "0x02。");
  return audit;
}

// ---- Export ----

std::string _unique_pattern_stem(std::int64_t position, std::string_view name,
                                 std::set<std::string>& used) {
  // Builds a file name without its ending. At position 0, " Grating #1 " is trimmed, the blank and
  // "#" form one run that becomes a single "_", and the result is "000_Grating_1". The caller must
  // pass the same set for all patterns of an export.
  const std::string trimmed = support::py_strip(name);
  std::string part;
  bool in_run = false;
  for (char c : trimmed) {
    const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      c == '.' || c == '_' || c == '-';
    if (keep) {
      part += c;
      in_run = false;
    } else if (!in_run) {
      part += '_';
      in_run = true;
    }
  }
  // Strips dots, underscores and hyphens from both ends. A name made only of replaced characters,
  // such as a Chinese one, ends up empty here and becomes "Pattern_001" at position 0.
  const std::size_t first = part.find_first_not_of("._-");
  part = first == std::string::npos ? ""
                                    : part.substr(first, part.find_last_not_of("._-") - first + 1);
  // Only ASCII is left by now, so the cut cannot split a character.
  part = part.substr(0, MAX_STEM_NAME_CHARS);
  if (part.empty()) part = support::format("Pattern_%03d", position + 1);
  const std::string stem = support::format("%03d_%s", position, part);
  std::string candidate = stem;
  // Names are compared in lower case, so that two files do not collide on a file system that
  // ignores case. Further duplicates get "_2", "_3" and so on.
  for (int n = 2; used.contains(support::ascii_lower(candidate)); ++n)
    candidate = support::format("%s_%d", stem, n);
  used.insert(support::ascii_lower(candidate));
  return candidate;
}

// Turns one table entry into a manifest row. Flags and trigger types appear as number and as name,
// for programs and for people. Optional fields that are not set keep their key with an empty
// value.
Map _firmware_sequence_row(const PatternLUTEntry& entry) {
  return Map{
      {"pattern_index", entry.pattern_index},
      {"exposure_us", entry.exposure_us},
      {"dark_time_us", entry.dark_time_us},
      {"bit_depth", entry.bit_depth},
      {"led_select", led_mask(entry.led_select)},
      {"led_select_name", _flag_to_name(entry.led_select)},
      {"trigger_type", static_cast<int>(entry.trigger_type)},
      {"trigger_type_name", trigger_type_member_name(entry.trigger_type)},
      {"invert_pattern", entry.invert_pattern},
      {"insert_black_frame", entry.insert_black_frame},
      {"buffer_swap", entry.buffer_swap},
      {"trigger_out_1", entry.trigger_out_1},
      {"clear_after_exposure", entry.clear_after_exposure},
      {"disable_trigger2", entry.disable_trigger2},
      {"external_light_percent",
       entry.external_light_percent ? Value(*entry.external_light_percent) : Value()},
      {"capture_camera", entry.capture_camera},
      {"daq_marker", entry.daq_marker ? Value(*entry.daq_marker) : Value()},
  };
}

FirmwareProjectResult export_firmware_project(const FirmwareProjectExport& request) {
  // All checks down to the test for an existing destination run before anything is written, so a
  // refused request leaves the disk unchanged.
  if (request.frames.empty()) throw ValueError("没有可导出的图案");
  if (support::ascii_lower(request.base_firmware.extension().string()) != ".img")
    throw ValueError("基础固件必须是 TI DLPC900 .img 文件");
  const FirmwareImageAudit base = audit_firmware_image(request.base_firmware, "", "DLP6500");
  if (base.size == 0) throw ValueError("基础固件镜像为空");
  std::optional<StartupBatchAudit> batch;
  if (request.startup_batch)
    batch = audit_startup_batch(*request.startup_batch, request.require_auto_start);
  else if (request.require_auto_start)
    throw ValueError("上电自动运行需要选择 TI GUI 生成的启动批处理");

  fs::path zip_path = fs::absolute(request.destination_zip);
  // Another ending is replaced and not extended: "out.tar" gives the archive "out.zip" and the
  // folder "out". "OUT.ZIP" is kept as it is.
  if (support::ascii_lower(zip_path.extension().string()) != ".zip")
    zip_path.replace_extension(".zip");
  const fs::path project_dir = fs::path(zip_path).replace_extension();
  if (support::path_exists(zip_path) || support::path_exists(project_dir))
    throw FileExistsError("目标已存在，请选择新名称：" + project_dir.string() + " / " +
                          zip_path.filename().string());

  fs::create_directories(zip_path.parent_path());
  // Declared before the try block, so it outlives the handler and is removed after success as well
  // as after failure.
  const StagingFolder staging(zip_path.parent_path());
  // Tells the handler whether the project folder was put there by this call. Without it, a folder
  // made by someone else in the meantime could be deleted.
  bool folder_placed = false;
  try {
    const fs::path stage = staging.path() / project_dir.filename();
    for (std::string_view folder : {BASE_FOLDER, PATTERN_FOLDER, BATCH_FOLDER})
      fs::create_directories(stage / folder);
    const std::string base_name = request.base_firmware.filename().string();
    copy_with_times(base.path, stage / BASE_FOLDER / base_name);
    std::string batch_entry;
    if (batch) {
      // The name comes from the request while the content comes from the resolved path, so a batch
      // chosen through a link keeps the link's name.
      const std::string batch_name = request.startup_batch->filename().string();
      copy_with_times(batch->path, stage / BATCH_FOLDER / batch_name);
      batch_entry = std::string(BATCH_FOLDER) + "/" + batch_name;
    }

    List patterns;
    std::set<std::string> used_stems;
    GrayBmpWriter bmp_writer;
    for (std::size_t i = 0; i < request.frames.size(); ++i) {
      const FirmwarePatternInput& frame = request.frames[i];
      // Each frame must carry an image; the pointer is not checked.
      const Image& image = *frame.image;
      if (image.width() != DMD_NATIVE_WIDTH || image.height() != DMD_NATIVE_HEIGHT)
        throw ValueError(support::format("图案 %d 尺寸必须为 1920×1080，实际为 %d×%d", i + 1,
                                         image.width(), image.height()));
      const auto position = static_cast<std::int64_t>(i);
      const std::string file = std::string(PATTERN_FOLDER) + "/" +
                               _unique_pattern_stem(position, frame.name, used_stems) + ".bmp";
      // Stays empty for frames already in mode L, which are written directly without a copy.
      Image converted;
      if (image.mode() != ImageMode::L) converted = image.convert(ImageMode::L);
      const int levels =
          bmp_writer.write(image.mode() == ImageMode::L ? image : converted, stage / file);
      // The manifest keeps the readable name, with characters that the file name had to replace.
      // The fallback name counts from 1 while pattern_index counts from 0.
      std::string name = support::py_strip(frame.name);
      if (name.empty()) name = support::format("Pattern %d", position + 1);
      patterns.push_back(Map{{"pattern_index", position},
                             {"name", name},
                             {"file", file},
                             {"width", DMD_NATIVE_WIDTH},
                             {"height", DMD_NATIVE_HEIGHT},
                             {"grayscale_levels_present", levels},
                             {"sha256", support::sha256_file(stage / file)}});
    }

    const std::vector<Map> rows = request.sequence_rows.value_or(std::vector<Map>{});
    List row_values;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // A row without an index reads as -1 and is refused. With 4 frames the valid indices are 0
      // to 3. The message counts rows from 1.
      const std::int64_t index = support::py_int(rows[i].get("pattern_index", Value(-1)));
      if (index < 0 || index >= static_cast<std::int64_t>(request.frames.size()))
        throw ValueError(support::format("序列第 %d 行引用了不存在的图案索引 %d", i + 1, index));
      row_values.emplace_back(rows[i]);
    }

    // Stays an empty value when there is no batch, so the manifest has the key in either case.
    Value batch_value;
    if (batch)
      batch_value = Map{{"file", batch_entry},
                        {"path", batch_entry},
                        {"size", batch->size},
                        {"sha256", batch->sha256},
                        {"command_count", batch->command_count},
                        {"has_prestored_mode", batch->has_prestored_mode},
                        {"has_start_command", batch->has_start_command},
                        {"mode_line", optional_int(batch->mode_line)},
                        {"start_line", optional_int(batch->start_line)},
                        {"auto_start_ready", batch->auto_start_ready()}};
    // File entries are relative to the project folder and use "/", so they hold in the folder and
    // in the unpacked archive wherever these are moved.
    const Map manifest{
        {"schema_version", FIRMWARE_PROJECT_SCHEMA_VERSION},
        {"artifact_kind", "ti-dlpc900-firmware-build-project"},
        {"not_a_firmware_image", true},
        {"created_utc", support::utc_iso_seconds(std::chrono::system_clock::now())},
        {"target", Map{{"controller", "single DLPC900"},
                       {"dmd_model", "DLP6500"},
                       {"native_resolution", List{DMD_NATIVE_WIDTH, DMD_NATIVE_HEIGHT}}}},
        {"builder", Map{{"required_tool", "TI DLPC900REF-GUI"},
                        {"official_download", TI_DLPC900_REFERENCE_SOFTWARE_URL},
                        {"direct_flash_write_enabled", false}}},
        {"firmware_tag", support::py_strip(request.firmware_tag)},
        {"output_orientation", request.output_orientation},
        {"intensity_output", request.intensity_output.value_or(Map{})},
        {"base_firmware", Map{{"file", std::string(BASE_FOLDER) + "/" + base_name},
                              {"size", base.size},
                              {"sha256", base.sha256},
                              {"dmd_model", "DLP6500"}}},
        {"startup_batch", batch_value},
        {"patterns", patterns},
        {"sequence", Map{{"repeat", request.repeat}, {"rows", row_values}}},
    };
    support::JsonDumpOptions options;
    options.indent = 2;
    // Keeps Chinese names readable as UTF-8 instead of turning them into escapes.
    options.ensure_ascii = false;
    support::create_new_file(stage / FIRMWARE_MANIFEST_NAME,
                             support::dump_json(Value(manifest), options) + "\n");
    support::create_new_file(
        stage / FIRMWARE_README_NAME,
        readme_text(static_cast<std::int64_t>(request.frames.size()), request.require_auto_start));

    // The folder moves in one step, complete with manifest and readme, so no half-filled project
    // appears under the final name. The archive is then made from this folder.
    support::rename_no_replace(stage, project_dir);
    folder_placed = true;
    // The archive is also finished in the staging folder first, so a failed write leaves no broken
    // ZIP at the destination.
    const fs::path staged_zip = staging.path() / zip_path.filename();
    write_project_zip(project_dir, staged_zip);
    support::rename_no_replace(staged_zip, zip_path);
  } catch (...) {
    std::error_code ignored;
    // Takes the folder back only if this call placed it and no archive stands at the destination.
    // Errors during removal are ignored, so that the original one is rethrown.
    if (folder_placed && !support::path_exists(zip_path)) fs::remove_all(project_dir, ignored);
    throw;
  }

  return FirmwareProjectResult{
      .project_dir = project_dir,
      .zip_path = zip_path,
      .manifest_path = project_dir / FIRMWARE_MANIFEST_NAME,
      .pattern_count = static_cast<std::int64_t>(request.frames.size()),
      .base_firmware_sha256 = base.sha256,
      .startup_batch_sha256 = batch ? batch->sha256 : "",
  };
}

FirmwareProjectResult _export_editor_firmware_project(
    const Map& request, const std::vector<pattern_model::Pattern>& patterns,
    const std::vector<PatternLUTEntry>& rows, bool repeat, const IntensityOutputConfig& intensity,
    OutputOrientation orientation) {
  // Patterns are rendered in the requested orientation first. prepare_intensity_sequence then
  // returns its own images and entries, and from there on only those are used, so the exported
  // frames need not match the editor's patterns one to one.
  std::vector<std::shared_ptr<const Image>> frames;
  frames.reserve(patterns.size());
  for (const pattern_model::Pattern& pattern : patterns)
    frames.push_back(support::share(pattern.to_intensity_image(std::nullopt, orientation)));
  const PreparedIntensitySequence prepared =
      prepare_intensity_sequence(frames, rows, intensity, DLP6500_FULL_ARRAY_MIN_EXPOSURE_US);

  FirmwareProjectExport job;
  // Reads a key that must be present; a missing one raises KeyError with the quoted key.
  const auto required_text = [&](std::string_view key) {
    const Value* value = request.find(key);
    if (!value) throw KeyError(support::repr_text(key));
    return support::py_str(*value);
  };
  job.destination_zip = required_text("destination_zip");
  job.base_firmware = required_text("base_firmware");
  const Value batch = request.get("startup_batch", Value());
  // An empty text counts as no batch, just like a missing key.
  if (batch.truthy()) job.startup_batch = support::py_str(batch);
  for (std::size_t i = 0; i < prepared.images.size(); ++i)
    job.frames.push_back({support::format("Physical frame %03d", i + 1), prepared.images[i]});
  // Created even when there are no entries, so the field is present and the rows are appended to
  // it.
  job.sequence_rows.emplace();
  for (const PatternLUTEntry& entry : prepared.entries)
    job.sequence_rows->push_back(_firmware_sequence_row(entry));
  job.repeat = repeat;
  job.output_orientation = std::string(output_orientation_value(orientation));
  job.intensity_output = intensity.to_dict().as_map();
  job.firmware_tag = support::py_str(request.get("firmware_tag", Value("")));
  // Defaults to true, so a request that names no start-up batch must set this to false, or
  // export_firmware_project refuses it.
  job.require_auto_start = request.get("require_auto_start", Value(true)).truthy();
  return export_firmware_project(job);
}

}  // namespace dlpc900
