// Temporary files and folders that this program writes beside a target
// carry the identity of the process that made them in their name, so that
// a later run can tell what a killed run left behind from what a running
// one is still writing, and remove only the former.
//
// The identity is "{pid}-{start}", the start being the process's start time
// (clock ticks since boot): a pid alone could have been reused by another
// process since.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/exit_cleanup.h"

namespace qlix_lib::utils {

// This process's identity, "{pid}-{start}".
const std::string& creator_tag();

// True when the process of `tag` has ended: no process has that pid, it
// was started at another time (the pid was reused), or it is a zombie. A
// tag of a pid alone ends only with the pid. False when in doubt (an
// unparsable tag, a process list that cannot be read).
bool creator_gone(std::string_view tag);

// "{tag}-{suffix}" → the tag (what comes before the last "-"); nothing when
// there is no tag before a "-".
std::optional<std::string_view> tag_before_suffix(std::string_view rest);

// Removes each entry of `dir` whose name `tag_of` maps to a tag whose
// creator is gone (a folder with what it holds). Errors are ignored: a
// leftover that cannot be removed now may be on the next run.
void remove_leftovers(const std::filesystem::path& dir,
                      const std::function<std::optional<std::string_view>(std::string_view name)>& tag_of);

// The names of a pull's temporaries beside its target: the folder
// ".qlix-pull-{tag}-XXXXXX" and the file ".{name}.qlix-pull-{tag}-XXXXXX"
// (the X's for mkdtemp and mkstemp).
std::string pull_folder_template();
std::string pull_file_template(std::string_view name);
// Removes the pull temporaries of ended runs from `dir`.
void remove_pull_leftovers(const std::filesystem::path& dir);

// The private folder a pull writes into before its whole copy is moved to
// the target, made in `dir` (the target's parent) once the pull
// temporaries of ended runs there are gone. It is removed with what it
// holds when the guard ends, and on a hurried exit.
Expected<std::unique_ptr<OwnedFolder>, IoError> make_pull_staging(const std::filesystem::path& dir);

}  // namespace qlix_lib::utils
