/*
 * Derives each queue manager's file paths from one data root and keeps the registry of known queue
 * managers. An update takes RegistryLock, reads the registry, changes it in memory and has
 * write_registry replace the file by rename, while read_registry takes no lock. The root is looked
 * up in the environment on each call, so the paths follow KVZ_ROOT if it changes while the process
 * runs.
 */
#include "platform/qm/common/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/qm/common/ini.h"
#include "zvo/cs.h"

namespace zvo::qm {

std::string data_root() {
  const char *root = std::getenv("KVZ_ROOT");
  if (root != nullptr && *root != '\0') return root;
  return "/var/zvo";
}

std::string qm_dir_name(const std::string &qm) {
  std::string dir = qm;
  for (char &c : dir)
    if (c == '/') c = '&';
  return dir;
}

std::string qm_data_path(const std::string &qm) { return data_root() + "/qmgrs/" + qm_dir_name(qm); }
std::string qm_socket_path(const std::string &qm) { return qm_data_path(qm) + "/kvqmd.sock"; }
std::string qm_store_path(const std::string &qm) { return qm_data_path(qm) + "/qmgr.db"; }
std::string qm_ini_path(const std::string &qm) { return qm_data_path(qm) + "/qm.ini"; }
std::string qm_log_path(const std::string &qm) { return qm_data_path(qm) + "/errors/DZOERR01.LOG"; }
std::string qm_stderr_path(const std::string &qm) { return qm_data_path(qm) + "/errors/kvqmd.stderr"; }
std::string kvz_ini_path() { return data_root() + "/kvz.ini"; }

bool make_dirs(const std::string &path) {
  if (path.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 passes over a leading slash: "/var/zvo" gives "/var", then
    // "/var/zvo", where npos ends the loop.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0770) != 0 && errno != EEXIST) return false;
  }
  // mkdir reports EEXIST for a plain file too, so the final path is checked to be a directory.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

Registry to_registry(const std::vector<Stanza> &stanzas) {
  Registry r;
  for (const auto &st : stanzas) {
    auto name = st.get("Name");
    if (!name || name->empty()) continue;
    if (st.name == "QueueManager")
      r.qms.push_back(*name);
    else if (st.name == "DefaultQueueManager")
      r.default_qm = *name;
  }
  return r;
}

// Writes just what Registry holds; anything else that stood in kvz.ini is not carried over by an
// update.
std::string format_registry(const Registry &r) {
  std::ostringstream out;
  out << "# Queue managers of this data root (written by kvqm).\n";
  if (r.default_qm) out << "DefaultQueueManager:\n   Name=" << *r.default_qm << "\n\n";
  for (const auto &qm : r.qms)
    out << "QueueManager:\n   Name=" << qm << "\n   Directory=" << qm_dir_name(qm) << "\n\n";
  return out.str();
}

// Holds an exclusive lock on kvz.ini.lock for one update.
class RegistryLock {
 public:
  RegistryLock() {
    make_dirs(data_root());
    // The lock has its own file because rename puts a new file in place of kvz.ini, and a lock on
    // the old one would no longer keep other writers out.
    std::string path = kvz_ini_path() + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd_ >= 0 && kvzCheckOwnObject(fd_, path.c_str(), nullptr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~RegistryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  RegistryLock(const RegistryLock &) = delete;
  RegistryLock &operator=(const RegistryLock &) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool write_registry(const Registry &r) {
  // The temporary name is fixed, so the caller must hold RegistryLock. Being in the same directory
  // lets rename swap the file in one step.
  std::string tmp = kvz_ini_path() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  ::fchmod(fd, 0660);
  std::string text = format_registry(r);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = e;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that kvz.ini does not come to name a file whose text never
  // reached the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return ::rename(tmp.c_str(), kvz_ini_path().c_str()) == 0;
}

}  // namespace

Registry read_registry() { return to_registry(read_stanzas(kvz_ini_path())); }

bool register_qm(const std::string &qm) {
  RegistryLock lock;
  if (!lock.ok()) return false;
  // Read under the lock, or a change another process made between this read and the write would be
  // lost.
  Registry r = read_registry();
  bool known = false;
  for (const auto &q : r.qms) known = known || q == qm;
  if (!known) r.qms.push_back(qm);
  if (!r.default_qm) r.default_qm = qm;
  return write_registry(r);
}

bool unregister_qm(const std::string &qm) {
  RegistryLock lock;
  if (!lock.ok()) return false;
  Registry r = read_registry();
  std::erase(r.qms, qm);
  // No other queue manager is promoted: the default stays unset until the next register_qm, which
  // puts its own qm there.
  if (r.default_qm && *r.default_qm == qm) r.default_qm.reset();
  return write_registry(r);
}

}  // namespace zvo::qm
