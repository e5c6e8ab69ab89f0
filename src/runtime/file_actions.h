// SPDX-License-Identifier: GPL-2.0-or-later
// The file operations whose outcome goes to the log: the pid and busy files, deleting
// sent and received files, truncating. Safe from any thread.
#pragma once
#include <string>

namespace vornd {

// Creates the file exclusively and writes the process id and a line feed. False (with
// "Can't create %s: %s" at `level`) when it exists or cannot be made.
bool write_pid_file(const std::string& path, int level);

// 0 or -1; logs "unlinked `%s'" at level 5 or "error unlinking `%s': %s" at level 1.
int delete_file(const std::string& path);
// Up to 5 attempts, 1 second apart while the file is busy or not permitted.
int delete_file_retry(const std::string& path);

// 0 ("truncated %s" at level 4) or -1 ("cannot truncate `%s': %s" at level 1).
int truncate_file(const std::string& path);

}  // namespace vornd
