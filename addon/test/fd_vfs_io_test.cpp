// The descriptor VFS's reads, writes, truncation and flushes against failing system calls. The
// process runs with the faultfs library preloaded (fixtures/faultfs.c; CTest sets LD_PRELOAD),
// which fails the calls its rules file selects; the io-methods are called
// directly, so what SQLite makes of each result is not in the way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fd_vfs.h"

namespace {

// A read at offset 4096 gets 5000 - 4096 = 904 bytes of the file, so the fill past the end is
// exercised.
constexpr int kFileSize = 5000;  // not a multiple of the 4096-byte reads below

// Values run from 1 to 251 and are never 0, so a zero in a read buffer can only come from the fill
// past the end of the file. For example, i = 36 gives 252 % 251 + 1 = 2.
unsigned char Pattern(long i) { return static_cast<unsigned char>(i * 7 % 251 + 1); }

class FdVfsIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the path is rebuilt into a writable std::string
    // first.
    std::string dir = (std::filesystem::temp_directory_path() / "veltra-fd-vfs-io-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    rules_ = (dir_ / "faults").string();
    setenv("VELTRA_FAULTS", rules_.c_str(), 1);  // faultfs reads it at every call
    const std::string db = (dir_ / "main.db").string();
    fd_ = open(db.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    journal_fd_ = open((dir_ / "main.fd-journal").string().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    ASSERT_GE(journal_fd_, 0);
    std::vector<unsigned char> content(kFileSize);
    for (int i = 0; i < kFileSize; i++) content[i] = Pattern(i);
    ASSERT_EQ(write(fd_, content.data(), content.size()), kFileSize);
    const char* message = nullptr;
    ASSERT_EQ(FdVfs::Open(fd_, journal_fd_, SQLITE_OPEN_READWRITE, &db_, &message), SQLITE_OK);
    // SQLITE_FCNTL_FILE_POINTER gives the main database's sqlite3_file, whose pMethods the tests
    // call directly.
    ASSERT_EQ(sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file_), SQLITE_OK);
    ASSERT_TRUE(FdVfs::IsMainFile(file_));
    struct stat st;
    ASSERT_EQ(fstat(fd_, &st), 0);
    // Device and inode identify this file in every rule Fault writes, so faults reach only the
    // database file's calls and not the journal's or other files'.
    id_ = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
  }

  void TearDown() override {
    // Removing the rules first lets the close and the cleanup run without faults.
    std::filesystem::remove(rules_);
    sqlite3_close(db_);
    close(fd_);
    close(journal_fd_);
    std::filesystem::remove_all(dir_);
  }

  // Switches rules "<call> <offset> <skip> <count> <action>", separated by ';', on for the
  // database file.
  void Fault(const std::string& rules) {
    {
      // The rules are written beside the live file and then renamed over it, so faultfs, which
      // rereads the file at every call, never sees half a rule list.
      std::ofstream out(rules_ + ".new");
      size_t start = 0;
      while (start < rules.size()) {
        // When no ';' is left, find returns npos; min clamps it so that the last rule runs to the
        // end.
        const size_t end = std::min(rules.find(';', start), rules.size());
        const std::string rule = rules.substr(start, end - start);
        const std::string call = rule.substr(0, rule.find(' '));
        // The id goes in after the call name, so "pread 0 0 -1 EIO" becomes "pread <dev> <ino> 0 0
        // -1 EIO".
        out << call << ' ' << id_ << rule.substr(call.size()) << '\n';
        start = end + 1;
      }
    }
    std::filesystem::rename(rules_ + ".new", rules_);
  }
  void Clear() { std::filesystem::remove(rules_); }
  // How many calls the rule changed.
  int Hits() {
    int hits = 0;
    // With no hits file the extraction fails and the count stays 0.
    std::ifstream(rules_ + ".hits") >> hits;
    return hits;
  }

  std::string rules_;
  std::filesystem::path dir_;
  int fd_ = -1;
  int journal_fd_ = -1;
  sqlite3* db_ = nullptr;
  sqlite3_file* file_ = nullptr;
  std::string id_;
};

TEST_F(FdVfsIo, ReadsReportEachFailureAndZeroFillPastTheEnd) {
  constexpr struct {
    const char* rule;
    sqlite3_int64 offset;
    int result;
  } kCases[] = {
      // The file ends 904 bytes into the read; a short read still fills the buffer.
      {nullptr, 4096, SQLITE_IOERR_SHORT_READ},
      {"pread 0 0 -1 partial:100", 4096, SQLITE_IOERR_SHORT_READ},
      {"pread 0 0 -1 partial:100", 0, SQLITE_OK},
      {"pread 0 0 1 EINTR", 0, SQLITE_OK},
      {"pread 0 0 1 EINTR", 4096, SQLITE_IOERR_SHORT_READ},
      {"pread 0 0 -1 EIO", 0, SQLITE_IOERR_READ},
      {"pread 0 0 1 partial:100;pread 0 1 1 EIO", 0, SQLITE_IOERR_READ},  // after a first piece
  };
  for (const auto& c : kCases) {
    const std::string label = std::string(c.rule ? c.rule : "no fault") + " at " + std::to_string(c.offset);
    if (c.rule != nullptr) Fault(c.rule);
    // The buffer is prefilled with 0xAA, so any zeros past the end must have been written by xRead
    // itself.
    std::vector<unsigned char> buffer(4096, 0xAA);
    const int rc = file_->pMethods->xRead(file_, buffer.data(), 4096, c.offset);
    // Hits is read before Clear, and both run before the expectations, so a failed case leaves no
    // fault switched on for the next one.
    const int hits = Hits();
    Clear();
    EXPECT_EQ(rc, c.result) << label;
    if (c.rule != nullptr) {
      EXPECT_GT(hits, 0) << label << ": the fault was never met (is faultfs preloaded?)";
    }
    // After a read error the buffer's content is unspecified, so it is not compared.
    if (c.result == SQLITE_IOERR_READ) continue;
    // At offset 0 this is 5000, past the buffer, so all 4096 bytes must match Pattern. At offset
    // 4096 it is 904.
    const long end = kFileSize - c.offset;  // where the file's bytes stop in the buffer
    for (long i = 0; i < 4096; i++) {
      const unsigned char expected = i < end ? Pattern(c.offset + i) : 0;
      if (buffer[i] != expected) {
        ADD_FAILURE() << label << ": byte " << i << " is " << int(buffer[i]) << ", not " << int(expected);
        break;
      }
    }
  }
}

TEST_F(FdVfsIo, WritesReportAFullDiskAndFinishPartialTransfers) {
  constexpr struct {
    const char* rule;
    int result;
  } kCases[] = {
      {"pwrite 0 0 -1 ENOSPC", SQLITE_FULL},     {"pwrite 0 0 -1 EDQUOT", SQLITE_FULL},
      {"pwrite 0 0 -1 zero", SQLITE_FULL},       {"pwrite 0 0 -1 EIO", SQLITE_IOERR_WRITE},
      {"pwrite 0 0 -1 partial:100", SQLITE_OK},  {"pwrite 0 0 1 EINTR", SQLITE_OK},
  };
  std::vector<unsigned char> data(4096);
  for (const auto& c : kCases) {
    // The bytes depend on the case's result, so a case cannot pass on bytes an earlier case
    // already left at offset 8192.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i + c.result + 1);
    Fault(c.rule);
    // Offset 8192 lies past the 5000-byte file, so the write also extends it.
    const int rc = file_->pMethods->xWrite(file_, data.data(), 4096, 8192);
    const int hits = Hits();
    Clear();
    EXPECT_EQ(rc, c.result) << c.rule;
    EXPECT_GT(hits, 0) << c.rule;
    if (c.result != SQLITE_OK) continue;
    std::vector<unsigned char> back(4096);
    // The read goes straight to the descriptor, after the rules are cleared, to check what
    // actually reached the file.
    ASSERT_EQ(pread(fd_, back.data(), back.size(), 8192), 4096) << c.rule;
    EXPECT_EQ(back, data) << c.rule;
  }
}

TEST_F(FdVfsIo, TruncationAndFlushesReportFailuresAndRetryInterruptions) {
  const struct {
    const char* rule;
    // The lambdas capture nothing, so they convert to this plain function pointer.
    int (*call)(sqlite3_file*);
    int result;
  } kCases[] = {
      {"ftruncate 0 0 -1 EIO", [](sqlite3_file* f) { return f->pMethods->xTruncate(f, 100); }, SQLITE_IOERR_TRUNCATE},
      {"ftruncate 0 0 1 EINTR", [](sqlite3_file* f) { return f->pMethods->xTruncate(f, 100); }, SQLITE_OK},
      {"fsync 0 0 -1 EIO", [](sqlite3_file* f) { return f->pMethods->xSync(f, SQLITE_SYNC_NORMAL); },
       SQLITE_IOERR_FSYNC},
      {"fsync 0 0 -1 EIO", [](sqlite3_file* f) { return f->pMethods->xSync(f, SQLITE_SYNC_FULL); }, SQLITE_IOERR_FSYNC},
      {"fsync 0 0 1 EINTR", [](sqlite3_file* f) { return f->pMethods->xSync(f, SQLITE_SYNC_NORMAL); }, SQLITE_OK},
  };
  for (const auto& c : kCases) {
    Fault(c.rule);
    const int rc = c.call(file_);
    const int hits = Hits();
    Clear();
    EXPECT_EQ(rc, c.result) << c.rule;
    EXPECT_GT(hits, 0) << c.rule;
  }
  struct stat st;
  ASSERT_EQ(fstat(fd_, &st), 0);
  // The EIO case truncated nothing, and the EINTR case's first attempt failed. A size of 100 (down
  // from 5000) therefore shows that the interrupted call was retried, since the fsync cases leave
  // the size alone.
  EXPECT_EQ(st.st_size, 100) << "the interrupted truncation was made again";
}

}  // namespace
