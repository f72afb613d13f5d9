// The editor's token kept beside its project, so that the next `lattifold
// edit` of the same project takes the same one and the pages the last run
// opened carry on. Safer than --token, which anyone on the machine can read
// in the process list: the file is the user's alone (mode 0600).
#pragma once

#include <filesystem>
#include <string>

namespace lattifold::editor {

// `.NAME.token` beside project NAME.
std::filesystem::path TokenFileOf(const std::filesystem::path& project);

// The token the file holds, or "" when there is none to trust: no file, not
// a regular file of this user's, open to anyone else, or not 32 lower-case
// hex digits.
std::string ReadToken(const std::filesystem::path& file);

// Writes it whole or not at all (a temporary beside it, renamed into place),
// readable and writable by the user alone; "" when written, else why not.
std::string WriteToken(const std::filesystem::path& file, const std::string& token);

} // namespace lattifold::editor
