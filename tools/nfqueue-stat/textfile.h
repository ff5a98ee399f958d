#pragma once

#include <string>
#include <string_view>

namespace nfqstat {

/// Replaces the file at `path` with one holding `text`, so that a reader
/// finds the old file or the new one, each whole, never a part: `text` goes
/// into a temporary file beside it, named like it behind a '.' and before
/// a random suffix (a collector that reads *.prom passes it by), reaches
/// the disk, and is renamed over `path`. The new file's mode is 0666 less
/// the umask. A SIGINT, SIGTERM, SIGHUP or SIGQUIT meanwhile takes effect
/// once the file is in place, so that stopping the program leaves no
/// temporary file. `path` is only a path: nothing in it is expanded. Gives
/// why it could not (the temporary file removed), or an empty string.
std::string ReplaceFile(const std::string& path, std::string_view text);

}  // namespace nfqstat
