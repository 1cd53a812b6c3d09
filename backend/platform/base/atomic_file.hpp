#pragma once
// Replacing a whole file so that readers, and the file after a crash or power loss, see
// either the old content or the new one, never a part.
#include <string>
#include <string_view>

namespace tamrel::io {

// Writes `bytes` to "." + base name + ".tmp" beside `path` with permissions `mode`
// (whatever the umask), flushes it to disk, renames it over `path` and flushes the folder.
// The folder must exist. On failure the temporary file is removed, `path` is left as it
// was, and tamrel::Error says "<step> <file>: <reason>".
void WriteFileAtomic(const std::string& path, std::string_view bytes, int mode = 0640);

}  // namespace tamrel::io
