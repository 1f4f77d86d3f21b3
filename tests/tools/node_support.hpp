#pragma once

// What the device processes of the network namespace tests share: one line of output at a
// time, and the refusal to run in the host's own network namespace.

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace vessly::test {

// Writes `line` and a line end to standard output at once, whatever thread calls.
inline void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The host's namespace is named by the inode its starter passed, or by that of process 1;
// when neither can be known the process counts as being on the host.
inline bool in_host_network_namespace(const std::string& host_inode) {
  struct stat own {};
  if (stat("/proc/self/ns/net", &own) != 0) return true;
  if (!host_inode.empty()) return std::to_string(own.st_ino) == host_inode;
  struct stat host {};
  if (stat("/proc/1/ns/net", &host) != 0) return true;
  return own.st_ino == host.st_ino && own.st_dev == host.st_dev;
}

}  // namespace vessly::test
