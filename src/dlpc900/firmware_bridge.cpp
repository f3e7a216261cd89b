/*
 * Starts an outside program as a child process and turns what it prints into a checked reply. A
 * call passes from probe_bridge through _run_bridge_json to a BridgeRunner, whose default form
 * ends in run_bridge_process: it spawns the child, gathers both output streams in one poll loop,
 * reaps the process and reports its exit code. On the way back the last non-blank output line is
 * parsed as JSON, and a time-out, a non-zero exit or an unusable reply becomes an
 * OfflineDeploymentError. The discovery functions look for files and start nothing.
 */
#include "dlpc900/firmware_bridge.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "dlpc900/release.hpp"
#include "dlpc900/support/file_io.hpp"
#include "dlpc900/support/iconv_codec.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"

// POSIX leaves this declaration to the program itself. child_environment copies the strings it
// points to and changes only the copies.
extern char** environ;

namespace dlpc900 {

namespace fs = std::filesystem;
using support::Map;
using support::Value;

namespace {

// One known exit code with its diagnosis. dll_hint marks the codes for which
// explain_bridge_exit_code also appends BRIDGE_DLL_CLASS_HINT.
struct ExitCodeLabel {
  std::uint32_t code;
  const char* label;
  bool dll_hint;
};

// Codes are stored unsigned, so a lookup must first bring a signed exit code into the same 32-bit
// form. One label holds a literal "%1": append these texts to messages, and never pass them as a
// format string.
constexpr std::array<ExitCodeLabel, 7> BRIDGE_NTSTATUS_LABELS{{
    {0xC0000142u, "DLL 初始化失败（STATUS_DLL_INIT_FAILED / 0xC0000142）", true},
    {0xC0000135u, "找不到所需 DLL（STATUS_DLL_NOT_FOUND / 0xC0000135）", true},
    {0xC0000139u, "DLL 缺少入口点（STATUS_ENTRYPOINT_NOT_FOUND / 0xC0000139）", true},
    {0xC0000005u, "访问冲突（STATUS_ACCESS_VIOLATION / 0xC0000005）", false},
    {0xC0000409u, "栈缓冲区溢出，进程被快速失败终止（0xC0000409）", false},
    {193u, "%1 不是有效的 Win32 应用（位数不匹配，错误 193）", false},
    {740u, "该可执行文件需要管理员权限（错误 740）", false},
}};

constexpr std::string_view BRIDGE_DLL_CLASS_HINT =
    "这是运行时环境问题，不是工程文件链路问题：32 位固件桥进程在进入 main() "
    "之前加载到了不兼容或缺失的 "
    "DLL。建议依次检查：\n"
    "1) 在命令行直接运行该 dlpc900-firmware-bridge.exe（如执行 probe --json）复现并确认；\n"
    "2) 不要把 bridge exe 从 tools\\ti_firmware_bridge\\bin "
    "目录单独复制出来，它必须与构建时的依赖环境一致；\n"
    "3) 安装与固件桥构建时一致的 Microsoft Visual C++ 可再发行组件包的 x86（32 位）版本；\n"
    "4) 检查杀毒软件/Windows Defender 是否拦截或向 bridge 进程注入了 "
    "DLL，必要时将其加入信任排除列表后重试；\n"
    "5) 本软件已自动净化子进程 PATH（移除打包 GUI 注入的 64 位 DLL 目录），并把工作目录设为 bridge "
    "所在目录后重试。";

// Python's repr of the argument list, as subprocess errors quote it.
std::string args_repr(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += support::repr_text(args[i]);
  }
  return out + "]";
}

std::optional<fs::path> running_executable_dir() {
  std::error_code ec;
  // The link is read from /proc, so without a readable /proc there is no folder, and each caller
  // has its own fallback: no PATH change, or the current folder for the search.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

// The working folder of the child: the program's folder when it exists, else none (the caller's).
std::optional<fs::path> bridge_working_dir(const std::string& program) {
  std::error_code ec;
  // A bare name such as "bridge" becomes "<current folder>/bridge", so its parent is the caller's
  // own folder and the child stays there. weakly_canonical also accepts a path whose last parts do
  // not exist.
  const fs::path resolved =
      fs::weakly_canonical(fs::absolute(support::expand_user(program), ec), ec);
  if (ec) return std::nullopt;
  const fs::path folder = resolved.parent_path();
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

std::vector<std::string> child_environment(const BridgeProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  if (!options.packaged) return env;
  // A folder given in the options wins over the real one. Without either, the environment is
  // passed on unchanged, because there is nothing to compare the PATH entries with.
  const std::optional<fs::path> exe_dir =
      options.executable_dir ? options.executable_dir : running_executable_dir();
  if (!exe_dir) return env;
  for (std::string& entry : env) {
    // Matching at position 0 with the "=" included keeps names such as "PATHEXT=" or "MYPATH="
    // untouched.
    if (entry.rfind("PATH=", 0) == 0)
      entry = "PATH=" + _sanitized_bridge_path(std::string_view(entry).substr(5), *exe_dir);
  }
  return env;
}

// Python's text mode on the locale's codec; the C locale counts as UTF-8, as Python's UTF-8 mode
// takes it.
std::string decode_child_text(const std::string& bytes) {
  // "ANSI_X3.4-1968" is the name glibc gives the ASCII codeset of the C locale. A null codeset
  // becomes an empty name and takes the UTF-8 branch, so the other branch gets a real codec name.
  const char* codeset = ::nl_langinfo(CODESET);
  const std::string_view name = codeset ? codeset : "";
  std::string text =
      (name.empty() || name == "UTF-8" || name == "ANSI_X3.4-1968" || name == "ASCII")
          ? support::decode_utf8_replace(bytes)
          : support::decode_replace(bytes, codeset);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    // Both "\r\n" and a lone "\r" give one "\n": "a\r\nb\rc" becomes "a\nb\nc". Skipping the "\n"
    // of a pair keeps it from counting as a second line break.
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// Both ends of one pipe, closed on destruction.
struct Pipe {
  // A value of -1 means closed. The closing methods can therefore be called twice, and the poll
  // loop reads -1 as the end of that stream.
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps a child started at the same moment by another thread from inheriting these
    // ends; a stray copy of the write end would hold back the end of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw OSError(support::format("[Errno %d] %s", errno, std::strerror(errno)), errno);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

// Starts args[0] with standard input from /dev/null. A null out or err leaves that stream as
// inherited from the caller. The file actions run in the child in the order they are added, so the
// order below matters. args must not be empty.
pid_t spawn_child(const std::vector<std::string>& args, const std::optional<fs::path>& cwd,
                  const std::vector<std::string>& env, Pipe* out, Pipe* err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out) posix_spawn_file_actions_adddup2(&actions, out->write_end, 1);
  if (err) posix_spawn_file_actions_adddup2(&actions, err->write_end, 2);
  // This comes last because it closes the original pipe ends too; by now their duplicates sit on
  // descriptors 1 and 2, which survive.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited through exec. The empty mask and the default actions
  // for SIGPIPE and SIGXFSZ give the child a normal start whatever the calling thread has set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn wants arrays of writable char pointers that end in a null pointer. The copies own
  // the characters and must outlive the spawn call.
  std::vector<std::string> argv_storage = args;
  std::vector<char*> argv;
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = env;
  std::vector<char*> envp;
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp returns the error number itself and does not report through errno, so the message
  // is built from the return value.
  const int error =
      ::posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    throw OSError(support::format("[Errno %d] %s: %s", error, std::strerror(error),
                                  support::repr_text(args[0])),
                  error);
  return pid;
}

// A child killed by signal 9 gives -9, while a normal exit gives 0 to 255, so the sign alone tells
// the two apart.
std::int64_t exit_code_of(int status) {
  if (WIFSIGNALED(status)) return -static_cast<std::int64_t>(WTERMSIG(status));
  return WEXITSTATUS(status);
}

// "/opt/app/" becomes "/opt/app". A trailing separator adds an empty last part when a path is
// iterated, and that would spoil the part-by-part comparison in _sanitized_bridge_path. The root
// "/" is kept as it is.
fs::path without_trailing_separator(const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  return normal.has_filename() || normal == normal.root_path() ? normal : normal.parent_path();
}

// Blocks until the child has ended and removes its process entry. It must run once per child,
// since the pid may be reused afterwards.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

// ---- Running the child ----

std::string _sanitized_bridge_path(std::string_view path_value, const fs::path& executable_dir) {
  std::error_code ec;
  const fs::path root = without_trailing_separator(fs::weakly_canonical(executable_dir, ec));
  std::vector<std::string> kept;
  std::size_t start = 0;
  // The "<=" lets the text after a final ":" count as an entry too. It is empty and is dropped
  // below, as is the single entry of an empty PATH.
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string entry = support::py_strip(path_value.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    bool inside = false;
    // If the program's own folder cannot be resolved, no entry can be judged to lie inside it, so
    // all non-empty entries stay.
    if (!ec) {
      std::error_code entry_ec;
      const fs::path resolved =
          without_trailing_separator(fs::weakly_canonical(fs::absolute(entry, entry_ec), entry_ec));
      if (!entry_ec) {
        // The entry is inside when every part of root matches. With root "/opt/app",
        // "/opt/app/lib" is dropped but "/opt/app2" stays, which a plain text prefix test would
        // get wrong.
        const auto [root_end, unused] =
            std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
        inside = root_end == root.end();
      }
    }
    if (!inside) kept.push_back(entry);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? ":" : "") + kept[i];
  return out;
}

CompletedProcess run_bridge_process(const std::vector<std::string>& args, bool capture_output,
                                    bool text, std::optional<double> timeout_s, bool check) {
  return run_bridge_process(args, capture_output, text, timeout_s, check,
                            BridgeProcessOptions{.packaged = release::FROZEN});
}

CompletedProcess run_bridge_process(const std::vector<std::string>& args, bool capture_output,
                                    bool text, std::optional<double> timeout_s, bool check,
                                    const BridgeProcessOptions& options) {
  if (args.empty()) throw ValueError("the bridge command line is empty");
  using Clock = std::chrono::steady_clock;
  const bool bounded = timeout_s.has_value();
  // The deadline is fixed before the spawn, so starting the child uses up part of the allowed
  // time. Without a time limit the value is not used.
  const Clock::time_point deadline =
      Clock::now() +
      (bounded
           ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout_s))
           : Clock::duration::zero());

  std::optional<Pipe> out, err;
  if (capture_output) {
    out.emplace();
    err.emplace();
  }
  const pid_t pid = spawn_child(args, bridge_working_dir(args[0]), child_environment(options),
                                out ? &*out : nullptr, err ? &*err : nullptr);
  if (out) {
    // The parent must give up its write ends, or the pipes would never report end of file even
    // after the child has closed its own.
    out->close_write();
    err->close_write();
  }
  // The child's exit becomes readable on its own descriptor, so one poll waits for output, exit
  // and the deadline together.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  CompletedProcess result;
  result.args = args;
  std::string out_bytes, err_bytes;
  bool exited = false;
  bool timed_out = false;
  for (;;) {
    // Exit alone does not end the loop: output may still sit in the pipes, and a process started
    // by the child may hold them open. Reading goes on until both streams end or the deadline
    // passes.
    const bool reading = (out && out->read_end >= 0) || (err && err->read_end >= 0);
    if (!reading && (exited || pidfd < 0)) break;
    std::vector<pollfd> fds;
    if (out && out->read_end >= 0) fds.push_back({out->read_end, POLLIN, 0});
    if (err && err->read_end >= 0) fds.push_back({err->read_end, POLLIN, 0});
    if (pidfd >= 0 && !exited) fds.push_back({pidfd, POLLIN, 0});
    int wait_ms = -1;
    if (bounded) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      // The added millisecond makes up for the rounding down, so poll does not wake just before
      // the deadline. The cap keeps the value within int: with 90 seconds left, poll waits 60000
      // ms, returns with nothing ready, and the loop works out the rest.
      wait_ms = static_cast<int>(std::min<long long>(left + 1, 60000));
    }
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // kill and waitpid may overwrite errno, so it is saved first.
      const int error = errno;
      ::kill(pid, SIGKILL);
      wait_for(pid);
      if (pidfd >= 0) ::close(pidfd);
      throw OSError(support::format("[Errno %d] %s", error, std::strerror(error)), error);
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == pidfd) {
        exited = true;
        continue;
      }
      const bool is_out = p.fd == out->read_end;
      Pipe& pipe = is_out ? *out : *err;
      std::string& sink = is_out ? out_bytes : err_bytes;
      char buffer[65536];
      // One read per wake-up is enough, since poll reports leftover data again. Serving both pipes
      // in turn keeps the child from blocking on a full error pipe while the parent waits for
      // output. End of file or a real error closes the stream; EINTR leaves it for the next round.
      const ssize_t got = ::read(p.fd, buffer, sizeof buffer);
      if (got > 0)
        sink.append(buffer, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR)
        pipe.close_read();
    }
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
    // The child has not been reaped before this point, so the pid still belongs to it when the
    // signal is sent, even if it has just exited.
    wait_for(pid);
    if (pidfd >= 0) ::close(pidfd);
    throw TimeoutError(support::format("Command '%s' timed out after %s seconds", args_repr(args),
                                       support::repr_float(*timeout_s)));
  }
  result.returncode = exit_code_of(wait_for(pid));
  if (pidfd >= 0) ::close(pidfd);
  result.stdout_text = text ? decode_child_text(out_bytes) : std::move(out_bytes);
  result.stderr_text = text ? decode_child_text(err_bytes) : std::move(err_bytes);
  if (check && result.returncode != 0)
    throw RuntimeError(support::format("Command '%s' returned non-zero exit status %d.",
                                       args_repr(args), result.returncode));
  return result;
}

ProcessBridgeRunner::ProcessBridgeRunner()
    : options_(BridgeProcessOptions{.packaged = release::FROZEN}) {}

CompletedProcess ProcessBridgeRunner::run(const std::vector<std::string>& args, bool capture_output,
                                          bool text, std::optional<double> timeout_s,
                                          bool check) const {
  return run_bridge_process(args, capture_output, text, timeout_s, check, options_);
}

const BridgeRunner& default_bridge_runner() {
  static const ProcessBridgeRunner runner;
  return runner;
}

// ---- Discovery ----

namespace {

std::optional<std::string> variable_path(std::string_view name) {
  // getenv needs a null-terminated name, which a string_view does not promise. A variable holding
  // only white space counts as unset.
  const char* raw = std::getenv(std::string(name).c_str());
  if (!raw) return std::nullopt;
  std::string value = support::py_strip(raw);
  if (value.empty()) return std::nullopt;
  return value;
}

// The candidate absolute with links resolved when it is a regular file (of at least
// `min_size` bytes), else nothing.
std::optional<std::string> usable_file(const fs::path& candidate, std::uintmax_t min_size = 0) {
  std::error_code ec;
  const fs::path path = support::expand_user(candidate.string());
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  // When the size cannot be read, file_size returns the largest possible value, which passes this
  // comparison; the check of ec below then rejects the file.
  if (min_size > 0 && fs::file_size(path, ec) < min_size) return std::nullopt;
  if (ec) return std::nullopt;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved.string();
}

}  // namespace

std::string discover_bridge_path(const fs::path& executable_dir) {
  std::vector<fs::path> candidates;
  // Order is priority. For a program in /opt/app/bin without the variable, the search roots are
  // /opt/app, then /opt/app/bin, then /opt/app/bin/_internal.
  if (auto configured = variable_path(BRIDGE_PATH_VARIABLE)) candidates.emplace_back(*configured);
  const fs::path relative = fs::path(BRIDGE_RELATIVE_FOLDER) / BRIDGE_EXECUTABLE_NAME;
  candidates.push_back(executable_dir.parent_path() / relative);
  candidates.push_back(executable_dir / relative);
  candidates.push_back(executable_dir / "_internal" / relative);
  for (const fs::path& candidate : candidates)
    if (auto found = usable_file(candidate)) return *found;
  return "";
}

std::string discover_bridge_path() {
  const std::optional<fs::path> exe_dir = running_executable_dir();
  return discover_bridge_path(exe_dir ? *exe_dir : fs::current_path());
}

std::string discover_flash_parameters_path() {
  // The chip maker's default installation folder is a Windows drive path; here only the variable
  // can name the file.
  if (auto configured = variable_path(FLASH_PARAMETERS_VARIABLE))
    if (auto found = usable_file(*configured, 1)) return *found;
  return "";
}

// ---- Replies ----

std::string explain_bridge_exit_code(std::int64_t returncode) {
  // The same status can arrive signed or unsigned: -1073741502 and 3221225794 both become
  // 0xC0000142 here.
  const auto code = static_cast<std::uint32_t>(static_cast<std::uint64_t>(returncode));
  for (const ExitCodeLabel& row : BRIDGE_NTSTATUS_LABELS) {
    if (row.code != code) continue;
    if (!row.dll_hint) return row.label;
    return std::string(row.label) + "。\n" + std::string(BRIDGE_DLL_CLASS_HINT);
  }
  return "";
}

bool bridge_claim(const Map& reply, std::string_view key) {
  const Value* value = reply.find(key);
  return value && value->truthy();
}

support::Map _run_bridge_json(const std::vector<std::string>& args, const BridgeRunner& runner,
                              std::optional<double> timeout_s) {
  CompletedProcess completed;
  try {
    // check is false so that a failing run comes back with its output, which goes into the message
    // below.
    completed = runner.run(args, true, true, timeout_s, false);
  } catch (const TimeoutError&) {
    throw OfflineDeploymentError("固件桥执行超时");
  }
  if (completed.returncode != 0) {
    std::string message = support::format("固件桥失败（exit %d）", completed.returncode);
    const std::string err = support::py_strip(completed.stderr_text);
    const std::string out = support::py_strip(completed.stdout_text);
    if (!err.empty())
      message += "：" + err;
    else if (!out.empty())
      message += "：" + out;
    const std::string diagnosis = explain_bridge_exit_code(completed.returncode);
    if (!diagnosis.empty()) message += "\n" + diagnosis;
    throw OfflineDeploymentError(message);
  }
  // The bridge may print other lines before its reply. The JSON must fit on one line: if it were
  // spread over several, only the closing "}" would be parsed and the reply refused as invalid.
  std::string last;
  for (std::string_view line : support::py_splitlines(completed.stdout_text)) {
    std::string trimmed = support::py_strip(line);
    if (!trimmed.empty()) last = std::move(trimmed);
  }
  if (last.empty()) throw OfflineDeploymentError("固件桥没有返回 JSON 结果");
  Value reply;
  try {
    reply = support::parse_json(last);
  } catch (const ValueError&) {
    throw OfflineDeploymentError("固件桥返回了无效 JSON");
  }
  if (!reply.is_map()) throw OfflineDeploymentError("固件桥 JSON 根节点必须为对象");
  const Map& object = reply.as_map();
  const Value* ok = object.find("ok");
  // Only a boolean false counts as a reported failure. A reply without "ok", or with another type
  // there, is returned for the caller to judge.
  if (ok && ok->is_bool() && !ok->as_bool()) {
    const Value* error = object.find("error");
    throw OfflineDeploymentError(error ? support::py_str(*error) : "固件桥报告失败");
  }
  return object;
}

BridgeInfo probe_bridge(const std::string& bridge_path, const BridgeRunner& runner,
                        double timeout_s) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(support::expand_user(bridge_path), ec), ec);
  if (ec) resolved = fs::absolute(bridge_path);
  if (!fs::is_regular_file(resolved, ec)) throw FileNotFoundError(resolved.string());
  // The child changes its folder before it starts, so it is given the absolute path, which means
  // the same file from anywhere.
  const Map reply = _run_bridge_json({resolved.string(), "probe", "--json"}, runner, timeout_s);
  // A reply without a protocol number reads as -1 and fails the comparison. Only an exact match is
  // accepted, so a higher number is refused as well.
  const std::int64_t protocol = support::py_int(reply.get("protocol_version", Value(-1)));
  if (protocol != BRIDGE_PROTOCOL_VERSION)
    throw OfflineDeploymentError(support::format(
        "bridge protocol %d is incompatible with required %d", protocol, BRIDGE_PROTOCOL_VERSION));
  return BridgeInfo{
      .path = resolved.string(),
      .protocol_version = protocol,
      .bridge_version = support::py_str(reply.get("bridge_version", Value("unknown"))),
      .supports_build = bridge_claim(reply, "supports_build"),
      .supports_program = bridge_claim(reply, "supports_program"),
      .preserves_bootloader = bridge_claim(reply, "preserves_bootloader"),
      .sets_default_batch = bridge_claim(reply, "sets_default_batch"),
      .sets_startup_normal = bridge_claim(reply, "sets_startup_normal"),
      .readback_verify = bridge_claim(reply, "readback_verify"),
  };
}

}  // namespace dlpc900
