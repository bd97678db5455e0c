// Where a queue manager's files live under the data root, and the
// product-wide registry of queue managers (kvz.ini).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zvo::qm {

// KVZ_ROOT, else /var/zvo.
std::string data_root();
// The directory name of a queue manager under qmgrs/ ("/" becomes "&").
std::string qm_dir_name(const std::string &qm);
// <root>/qmgrs/<dir>
std::string qm_data_path(const std::string &qm);
std::string qm_socket_path(const std::string &qm);
std::string qm_store_path(const std::string &qm);
std::string qm_ini_path(const std::string &qm);
// The queue manager's error log, where kvqmd's lines go as every
// process's do.
std::string qm_log_path(const std::string &qm);
// What kvqmd's runtime itself writes on standard error (a crash's last
// words); the server writes its own lines to the error log.
std::string qm_stderr_path(const std::string &qm);
std::string kvz_ini_path();

// kvz.ini holds one "QueueManager:" stanza per queue manager (Name=,
// Directory=) and a "DefaultQueueManager:" stanza (Name=). Updates are
// made under a lock file and written whole, so readers never see half a
// file.
struct Registry {
  std::optional<std::string> default_qm;
  std::vector<std::string> qms;
};
Registry read_registry();
// Adds qm; the first queue manager registered becomes the default.
// Returns false with errno set when the file cannot be written.
bool register_qm(const std::string &qm);
// Removes qm, and the default when it was qm.
bool unregister_qm(const std::string &qm);

// Makes a directory and its parents (mode 0770 for the ones made).
bool make_dirs(const std::string &path);

}  // namespace zvo::qm
