#pragma once
// Replacing a file so that readers see either the old or the new content, never a mixture: the
// data goes to a private temporary file beside the target, reaches the disk, and then takes the
// target's place with one rename.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace dlpc900::support {

struct AtomicWriteOptions {
  // Give the new file the permission bits of the file it replaces (when there is one); otherwise
  // the new file keeps the owner-only bits of the temporary file. A symbolic link replaced (see
  // replace_link) has no bits of a file to give: the new file is then owner-only too.
  bool keep_permissions = false;
  // A symbolic link in the target's place is followed by default, through every link of a chain:
  // the file it names is the one written (its temporary beside it, the rename over it) and the
  // link stays as it was, as an operator who opened a file through a link expects of a save. A
  // link naming nothing names the file to create. Set, the link itself is replaced by the new
  // file and its target takes no part: for stores whose files only the program places.
  // Unset, an existing file whose permission bits do not let us write it (read-only for us) is
  // refused with EACCES and keeps its bytes; set, the store owns its file and replaces it anyway.
  bool replace_link = false;
  // Create missing parent folders first.
  bool create_parents = false;
  // The target's folder must be a folder, not a symbolic link to one: a link there (a dangling one
  // included) is refused as support::open_no_follow refuses it, and nothing is written.
  bool refuse_linked_folder = false;
  // Above 0: the temporary's random part is this many lower-case hexadecimal digits instead.
  int temp_hex_digits = 0;
};

// Writes `data` (bytes as they are; text is written unchanged, so UTF-8 stays UTF-8 and no line
// end is translated) to `target` through ".<name>.<8 random characters>.tmp" in the same folder
// (with a link in the target's place followed, the name and folder of the file it leads to).
// The temporary is created owner-only (0600). The folder is opened once, and the temporary, the
// rename and the earlier target's bits are all taken inside it.
// The first write of a target in a process also removes that target's own temporaries that
// interrupted writes left behind: our own regular files named exactly as this writer names them
// (same target name, same kind of random part) and last modified before the process started.
// A target that is not a regular file (a folder, a pipe, a device node, a socket) is refused before
// anything is written: EISDIR for a folder, ENOTSUP for the others.
// Any failure removes the temporary file and raises OSError with the errno; the previous target
// is then left as it was.
void atomic_write(const std::filesystem::path& target, std::string_view data,
                  const AtomicWriteOptions& options = {});
void atomic_write(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                  const AtomicWriteOptions& options = {});

// Raises, without touching anything, the refusal that atomic_write(target, ..., options) would meet
// before its data: a link chain too long (ELOOP), a folder in the target's place (EISDIR), any
// other entry that is not a regular file (ENOTSUP), a file whose permission bits do not let us
// write it (EACCES, unless the store owns it), a folder the system will not let us add the
// temporary to. For writers of several files, which must refuse before the first of them is
// written. What no check can foresee (a full disk, a change between the check and the write) may
// still fail the write.
void check_atomic_write(const std::filesystem::path& target,
                        const AtomicWriteOptions& options = {});

// The file atomic_write(target, ..., options) replaces, as it finds it now: `target` itself, or,
// with a symbolic link in its place and replace_link unset, the path at the end of the link chain
// (a relative link read from the link's own folder), which need not exist yet. The write puts that
// path's last name in the folder its parent names. A chain longer than the system follows raises
// OSError ELOOP, as the write would. For callers that must know which file a write would reach.
std::filesystem::path atomic_write_destination(const std::filesystem::path& target,
                                               const AtomicWriteOptions& options = {});

// Writes a target in pieces with the same guarantee: the pieces go to the temporary (buffered), and
// commit() puts it in the target's place. A writer destroyed before its commit removes its
// temporary and leaves the target as it was. For files too large to hold in memory.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(const std::filesystem::path& target,
                            const AtomicWriteOptions& options = {});
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void write(std::string_view data);
  void commit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The folder-local temporary name for `target` with the given random part (exposed for tests
// and for writers that need to recognise leftovers).
std::string atomic_temp_name(const std::filesystem::path& target, std::string_view random_part);

// Whether `name` is one this writer gives its temporaries, whatever the target: "." + the target's
// name + "." + a random part of either kind in use (8 characters, or the 12 hexadecimal digits the
// collaboration store asks for) + ".tmp".
bool is_atomic_temp_name(std::string_view name);

// Removes from `folder` itself (not from its subfolders) the temporaries that writes interrupted by
// a crash or a kill left there: regular files (never a link) whose name `is_temporary` accepts,
// owned by us and last modified before this process started. For the program's own folders at its
// start, while the single-instance lock keeps every other writer of them away. A folder that is
// missing, a link, or cannot be listed, and a file that cannot be removed, are passed over.
// Returns how many were removed.
std::size_t remove_interrupted_temporaries(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view)>& is_temporary = is_atomic_temp_name);

}  // namespace dlpc900::support
