// A fixture for the record and disk-cache tests: account files in a scratch
// configuration directory, an empty cache directory (root, 0700), and the
// memory cache and the attachment reset around every test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "errors/carp.h"
#include "pwcache/cache.h"
#include "pwcache/helpers.h"
#include "pwcache/pw_disk_cache.h"
#include "support/child_wait.h"

namespace Zembra::Test {

inline constexpr const char* kRootHash = "$6$salt$roothash";
inline constexpr const char* kAliceHash = "$6$salt$alicehash";
inline constexpr time_t kPasswdTime = 1000000;
inline constexpr time_t kShadowTime = 1000500;

class AccountFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pwdisk-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    ::chmod(base_.c_str(), 0755);
    conf_ = base_ + "/etc";
    product_ = base_ + "/product";
    cachedir_ = product_ + "/pwcache";
    ASSERT_EQ(::mkdir(conf_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(product_.c_str(), 0755), 0);
    PwCache::Helpers::default_conf_dir = conf_;
    PwCache::Helpers::default_product_dir = product_;
    PwDiskCache::cachedir = cachedir_;
    write_passwd(
        "root:x:0:0:root:/root:/bin/bash\n"
        "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
        "alice:x:1000:100:Alice:/home/alice:/bin/bash\n");
    write_shadow(std::string("root:") + kRootHash + ":19000:0:99999:7:::\n" + "alice:" + kAliceHash +
                 ":19500:0:99999:14:::\n");
    PwCache::Cache::clear();
    PwCache::Helpers::deinit();
    saved_fd_ = Carp::err_fd;
    warn_fd_ = ::open((base_ + "/warnings").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Carp::err_fd = warn_fd_;
    saved_format_ = Carp::OUTPUT_FORMAT;
    Carp::OUTPUT_FORMAT = std::string(Carp::kFormatNone);
  }
  void TearDown() override {
    Carp::err_fd = saved_fd_;
    Carp::OUTPUT_FORMAT = saved_format_;
    ::close(warn_fd_);
    PwCache::Cache::clear();
    PwCache::Helpers::deinit();
    PwCache::Helpers::default_conf_dir = "/etc";
    PwCache::Helpers::default_product_dir = "/var/zembra";
    PwDiskCache::cachedir = "/var/zembra/pwcache";
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  static void put(const std::string& path, const std::string& content, time_t mtime = 0) {
    std::ofstream(path, std::ios::trunc) << content;
    if (mtime) {
      struct utimbuf t {mtime, mtime};
      ::utime(path.c_str(), &t);
    }
  }
  void write_passwd(const std::string& content, time_t mtime = kPasswdTime) {
    put(conf_ + "/passwd", content, mtime);
  }
  void write_shadow(const std::string& content, time_t mtime = kShadowTime) {
    put(conf_ + "/shadow", content, mtime);
    ::chmod((conf_ + "/shadow").c_str(), 0600);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  static struct stat lstat_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) st.st_ino = 0;
    return st;
  }
  std::string cache_file(const std::string& key) const { return cachedir_ + "/" + key; }

  // Runs `body` in a child as the unprivileged `uid`; its answer is the
  // child's exit status.
  static int as_user(uid_t uid, const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(99);
      ::_exit(body());
    }
    int status = Zembra::Test::wait_child(pid, "the child that ran as the account").value_or(-1);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }

  std::string base_, conf_, product_, cachedir_;
  int saved_fd_ = 2, warn_fd_ = -1;
  std::string saved_format_;
};

}  // namespace Zembra::Test
