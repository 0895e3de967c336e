// For tests that change /etc/resolv.conf for real: the calling thread gets a
// mount namespace of its own in which /etc is a copy-on-write layer over the
// real one, so every write (the file, the kept original, temporary files)
// lands in a throw-away folder and the computer's own /etc stays as it is.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace stavel::netcfg::testenv {

// Empty on success, else why not. Call on a thread that ends after the test;
// the namespace and the layer go with it. dir receives the folder holding
// the layer's writes ("<dir>/upper").
inline std::string PrivateEtc(std::string* dir) {
  if (::unshare(CLONE_NEWNS) != 0)
    return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  // Nothing mounted here may reach the computer's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("make / private: ") + std::strerror(errno);
  char tmpl[] = "/tmp/stavel-etc-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::string("mkdtemp: ") + std::strerror(errno);
  *dir = tmpl;
  if (::mount("tmpfs", tmpl, "tmpfs", 0, "size=16m") != 0)
    return std::string("tmpfs: ") + std::strerror(errno);
  std::string upper = *dir + "/upper", work = *dir + "/work";
  ::mkdir(upper.c_str(), 0755);
  ::mkdir(work.c_str(), 0755);
  std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", "/etc", "overlay", 0, opts.c_str()) != 0)
    return std::string("overlay on /etc: ") + std::strerror(errno);
  return {};
}

}  // namespace stavel::netcfg::testenv
