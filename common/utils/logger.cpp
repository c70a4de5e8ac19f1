#include "common/utils/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/utils/text_conv.h"

namespace logging = boost::log;
namespace sinks = boost::log::sinks;

namespace Logger {
namespace detail {
std::atomic<unsigned> g_debug_level{0};
}  // namespace detail

namespace {

void FormatRecord(const logging::record_view& rec, logging::formatting_ostream& strm);

// Formats each record into a string of its own before handing it to the rotating file backend. The
// zipping collector logs while the backend rotates, re-entering the sink in the same thread; a formatting
// frontend would reuse its one per-thread buffer for the nested record and join the two lines.
//
// At the first line after each check interval it also looks whether the file under its name is still the
// one it writes (device and inode): one that another program removed or renamed is closed without being
// handed to the collector (it is that program's now), and the lines go on in a new file.
class FileBackend : public sinks::basic_sink_backend<sinks::synchronized_feeding> {
 public:
  FileBackend(boost::shared_ptr<sinks::text_file_backend> file, FileCheck check)
      : file_(std::move(file)), check_(std::move(check)) {
    if (!check_.clock) {
      check_.clock = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      };
    }
    next_check_ = check_.clock() + check_.interval.count();
    file_->set_open_handler([this](std::ostream& stream) { OnOpen(stream); });
  }

  void consume(const logging::record_view& rec) {
    std::string line;
    logging::formatting_ostream strm(line);
    FormatRecord(rec, strm);
    strm.flush();
    if (identity_known_ && check_.clock() >= next_check_) ReplaceIfMoved();
    file_->consume(rec, line);
    if (opened_) {
      opened_ = false;
      RememberIdentity();
    }
  }
  void flush() { file_->flush(); }

  void SetCollector(const boost::shared_ptr<sinks::file::collector>& collector) {
    collector_ = collector;
    file_->set_file_collector(collector);
  }
  void SetOpenHandler(void (*handler)(std::ostream&)) { open_handler_ = handler; }
  sinks::text_file_backend& file() { return *file_; }

 private:
  void OnOpen(std::ostream& stream) {
    opened_ = true;
    if (open_handler_ != nullptr) open_handler_(stream);
  }

  void RememberIdentity() {
    struct stat st;
    identity_known_ = ::stat(file_->get_current_file_name().c_str(), &st) == 0;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }

  void ReplaceIfMoved() {
    next_check_ = check_.clock() + check_.interval.count();
    const boost::filesystem::path name = file_->get_current_file_name();
    if (name.empty()) return;
    struct stat st;
    if (::stat(name.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) return;
    // A new file needs the directory: while it is gone, the lines go on into the file that is open.
    struct stat dir;
    if (::stat(name.parent_path().c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || dir.st_nlink == 0) return;
    identity_known_ = false;
    file_->set_file_collector(boost::shared_ptr<sinks::file::collector>());
    file_->rotate_file();
    file_->set_file_collector(collector_);
    // Re-enters the sink, which opens the new file for it.
    LOG_WARNG(L"The log file \"" << Utf8ToWide(name.string())
                                 << L"\" was removed or renamed by another program; the log goes on in this "
                                    L"file. The program rotates its own log: leave its log directory out of "
                                    L"logrotate.");
  }

  boost::shared_ptr<sinks::text_file_backend> file_;
  boost::shared_ptr<sinks::file::collector> collector_;
  FileCheck check_;
  void (*open_handler_)(std::ostream&) = nullptr;
  // A new file was opened by the line being written.
  bool opened_ = false;
  // The device and inode of the open file, and the clock reading from which on it is looked at again.
  bool identity_known_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::int64_t next_check_ = 0;
};

typedef sinks::synchronous_sink<FileBackend> FileSink;

struct State {
  std::mutex mutex;  // guards the members below against concurrent Init and Shutdown
  std::string log_dir;
  std::string file_dir;
  std::string program_utf8;
  boost::shared_ptr<FileSink> sink;
  boost::shared_ptr<sinks::file::collector> collector;
};

State& GetState() {
  static State* state = new State();  // outlives every static that may log at exit
  return *state;
}

std::atomic<bool> g_shutting_down{false};

const char* LevelName(int level) {
  static const char* const kNames[] = {"debg2", "debug", "trace", "warng", "error", "fatal"};
  return level >= 0 && level <= 5 ? kNames[level] : nullptr;
}

void FormatTime(const boost::posix_time::ptime& t, std::string& out) {
  if (t.is_special()) {
    out += "                          ";
    return;
  }
  const auto date = t.date();
  const auto tod = t.time_of_day();
  char buf[80];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%06d", static_cast<int>(date.year()),
                static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(tod.hours()),
                static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()),
                static_cast<int>(tod.fractional_seconds() * 1000000 / tod.ticks_per_second()));
  out += buf;
}

void FormatRecord(const logging::record_view& rec, logging::formatting_ostream& strm) {
  std::string line;
  line.reserve(128);
  if (auto t = logging::extract<boost::posix_time::ptime>("TimeStamp", rec)) {
    FormatTime(*t, line);
  } else {
    FormatTime(boost::posix_time::ptime(), line);
  }
  std::uintmax_t tid = 0;
  if (auto id = logging::extract<logging::thread_id>("ThreadID", rec)) tid = id->native_id();
  char buf[32];
  std::snprintf(buf, sizeof(buf), " 0x%016" PRIxMAX " <", tid);
  line += buf;
  int level = -1;
  if (auto sev = logging::extract<SeverityLevel>("Severity", rec)) level = static_cast<int>(*sev);
  if (const char* name = LevelName(level)) {
    line += name;
  } else {
    line += std::to_string(level);
  }
  line += "> ";
  if (auto msg = logging::extract<std::wstring>("Message", rec)) line += WideToUtf8(*msg);
  if (auto suffix = logging::extract<std::wstring>("Suffix", rec)) line += WideToUtf8(*suffix);
  strm << line;
}

}  // namespace

std::wostream& operator<<(std::wostream& os, SeverityLevel level) {
  if (const char* name = LevelName(static_cast<int>(level))) {
    os << name;
  } else {
    os << static_cast<int>(level);
  }
  return os;
}

void Init(const std::string& log_dir, const std::wstring& program_name,
          const CollectorFactory& collector_factory, const FileCheck& file_check) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  boost::filesystem::create_directories(log_dir);
  state.log_dir = log_dir;
  state.program_utf8 = WideToUtf8(program_name);
  state.file_dir = OwnFilesDirectory(log_dir, state.program_utf8);
  g_shutting_down = false;

  const boost::filesystem::path pattern =
      boost::filesystem::path(state.file_dir) / (state.program_utf8 + "_%Y-%m-%d_%2N.log");
  // Appended: another program that truncates the file (logrotate's copytruncate) must not leave the next
  // line at the old offset, behind a hole of NUL bytes.
  auto backend = boost::make_shared<sinks::text_file_backend>(
      logging::keywords::file_name = pattern,
      logging::keywords::open_mode = std::ios_base::out | std::ios_base::app,
      logging::keywords::rotation_size = kRotationSize, logging::keywords::auto_flush = true);
  auto file_backend = boost::make_shared<FileBackend>(backend, file_check);
  file_backend->SetCollector(sinks::file::make_collector(logging::keywords::target = state.file_dir,
                                                         logging::keywords::max_size = kRotatedFilesMaxSize));
  backend->scan_for_files(sinks::file::scan_matching, true);

  auto sink = boost::make_shared<FileSink>(file_backend);

  auto core = logging::core::get();
  core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
  core->add_global_attribute("ThreadID", logging::attributes::current_thread_id());

  // The sink is registered before the collector scans, so that what the scan reports reaches the file.
  core->add_sink(sink);
  state.sink = sink;
  if (collector_factory) {
    state.collector = collector_factory(state.file_dir);
    if (state.collector) {
      auto locked = sink->locked_backend();
      locked->SetCollector(state.collector);
      locked->file().scan_for_files(sinks::file::scan_matching, true);
    }
  }
}

void SetLevel(unsigned level) { detail::g_debug_level = level; }

unsigned GetLevel() { return detail::g_debug_level.load(); }

void SetFileOpenHandler(void (*handler)(std::ostream&)) {
  if (handler == nullptr) return;
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.sink) return;
  state.sink->locked_backend()->SetOpenHandler(handler);
}

void Shutdown() {
  g_shutting_down = true;
  State& state = GetState();
  boost::shared_ptr<FileSink> sink;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    sink.swap(state.sink);
  }
  if (sink) {
    logging::core::get()->remove_sink(sink);
    sink->flush();
  }
}

bool IsShuttingDown() { return g_shutting_down.load(); }

const std::string& GetLogDir() { return GetState().log_dir; }

const std::string& GetFileDir() { return GetState().file_dir; }

namespace {

bool OnlyRootWrites(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

[[noreturn]] void FailOwnDirectory(const std::string& text, int err = 0) {
  throw std::runtime_error(text + (err != 0 ? std::string(": ") + std::strerror(err) : std::string()));
}

// Opens root's own directory `own_name` in `parent` (a directory that others may write to), creating it
// when missing; returns its descriptor.
int OpenOwnSubdirectory(int parent, const std::string& dir, const std::string& own_name) {
  const std::string own = (boost::filesystem::path(dir) / own_name).string();
  if (own_name.empty() || own_name == "." || own_name == ".." || own_name.find('/') != std::string::npos) {
    FailOwnDirectory("Other users may write to " + dir +
                     " and there is no name for a directory of root's own");
  }
  const bool created = ::mkdirat(parent, own_name.c_str(), 0755) == 0;
  if (!created && errno != EEXIST) FailOwnDirectory("Cannot create the directory " + own, errno);
  int fd = ::openat(parent, own_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    FailOwnDirectory("Cannot open the directory " + own + " (a link or a file in its place?)", errno);
  }
  struct stat st;
  if ((created && ::fchmod(fd, 0755) != 0) || ::fstat(fd, &st) != 0 || !OnlyRootWrites(st)) {
    ::close(fd);
    FailOwnDirectory("The directory " + own +
                     " is not root's own (another owner, or writable by group or others); refusing to write "
                     "there");
  }
  return fd;
}

}  // namespace

std::string OwnFilesDirectory(const std::string& dir, const std::string& own_name) {
  if (::geteuid() != 0) return dir;
  static std::mutex mutex;  // guards pinned
  static auto* pinned = new std::map<std::pair<std::string, std::string>, std::string>();
  std::lock_guard<std::mutex> lock(mutex);
  auto found = pinned->find({dir, own_name});
  if (found != pinned->end()) return found->second;

  int parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) FailOwnDirectory("Cannot open the directory " + dir, errno);
  struct stat st;
  if (::fstat(parent, &st) != 0) {
    int err = errno;
    ::close(parent);
    FailOwnDirectory("Cannot examine the directory " + dir, err);
  }
  if (OnlyRootWrites(st)) {
    ::close(parent);
    return dir;
  }
  int fd = -1;
  try {
    fd = OpenOwnSubdirectory(parent, dir, own_name);
  } catch (...) {
    ::close(parent);
    throw;
  }
  ::close(parent);
  // Whoever owns `dir` can move root's directory away and put a link in its place: from now on the
  // directory is reached through the descriptor only.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  struct stat named;
  if (::fstat(fd, &st) != 0 || ::stat(path.c_str(), &named) != 0 || st.st_dev != named.st_dev ||
      st.st_ino != named.st_ino) {
    ::close(fd);
    FailOwnDirectory("Cannot reach the directory of root's own files under " + dir +
                     " through /proc/self/fd (is /proc mounted?)");
  }
  pinned->emplace(std::make_pair(dir, own_name), path);
  return path;
}

std::wstring Escaped(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    const auto code = static_cast<std::uint32_t>(c);
    wchar_t buf[12];
    if (c == L'\n') {
      out += L"\\n";
    } else if (c == L'\r') {
      out += L"\\r";
    } else if (c == L'\t') {
      out += L"\\t";
    } else if (code < 0x20 || code == 0x7F) {
      std::swprintf(buf, sizeof(buf) / sizeof(buf[0]), L"\\x%02X", static_cast<unsigned>(code));
      out += buf;
    } else if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029) {
      std::swprintf(buf, sizeof(buf) / sizeof(buf[0]), L"\\u%04X", static_cast<unsigned>(code));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::wstring Escaped(const std::string& utf8) { return Escaped(Utf8ToWide(utf8)); }

const std::string& GetProgramNameUtf8() { return GetState().program_utf8; }

namespace detail {
namespace {
class DiscardBackend : public sinks::basic_sink_backend<sinks::concurrent_feeding> {
 public:
  void consume(const logging::record_view&) {}
};
}  // namespace

void InstallDiscardSink() {
  static const bool installed = [] {
    logging::core::get()->add_sink(boost::make_shared<sinks::unlocked_sink<DiscardBackend>>());
    return true;
  }();
  (void)installed;
}

void AttachSuffix(boost::log::record& rec, const std::wstring& suffix) {
  rec.attribute_values().insert("Suffix", logging::attributes::make_attribute_value(suffix));
}
}  // namespace detail

}  // namespace Logger

std::string LogLocation(const char* source_path, int line) {
  std::string path = source_path ? source_path : "";
  std::string::size_type slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string stem = base.substr(0, base.find('.'));
  std::string number = std::to_string(line);
  int keep = 18 - static_cast<int>(number.size());
  if (keep < 0) keep = 0;
  if (stem.size() > static_cast<std::size_t>(keep)) stem.resize(keep);
  std::string column = stem + ":" + number;
  if (column.size() <= 18) column.resize(19, ' ');
  return column + "| ";
}

void LogThreadId(const char* thread_name) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%jx", static_cast<std::uintmax_t>(pthread_self()));
  LOG_TRACE(L"Thread \"" << thread_name << L"\" has id 0x" << buf);
}
