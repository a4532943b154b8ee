// Replacing a file in one step: a reader sees either the old or the new
// content in full, never a part.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "utils/error.h"

namespace qlix_lib::utils {

struct AtomicWriteOptions {
  // The temporary file's mode when it is created and no `mode` is given,
  // less the umask.
  unsigned create_mode = 0644;
  // With a value, the new file gets exactly these permission bits; the
  // temporary file is created with them (less the umask, then set exactly)
  // before any byte is written, so a secret is never readable by others.
  std::optional<unsigned> mode;
  // Refuse to open the temporary name through a symbolic link.
  bool no_follow = false;
  // Never replace: when `path` exists, nothing is written and the error is
  // EEXIST, so of two writers of one new name exactly one takes it.
  bool no_replace = false;
};

// Replaces `path` with `data`: written to a fresh temporary file in the same
// folder (".{name}.tmp-{creator}-{n}", the creator as utils/leftovers.h makes
// it), flushed to disk, then renamed over the target, and the folder flushed
// after it. The folder must exist. On failure the temporary file is removed
// and `path` is untouched. Temporary files of the same target that a run
// which has since ended left behind (it was killed while writing) are
// removed first.
[[nodiscard]] Expected<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view data,
                                                            const AtomicWriteOptions& options = {});

// The temporaries of `path` that ended runs left behind, removed.
void remove_atomic_write_leftovers(const std::filesystem::path& path);

}  // namespace qlix_lib::utils
