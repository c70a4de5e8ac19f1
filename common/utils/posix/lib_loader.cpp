/*
 * Loads a shared library only after checking its path. The constructor refuses empty names and
 * names with a ".." part, and looks up a bare name through the loader's search directories and the
 * allowed ones. It then canonicalizes the result, and CheckLibraryFile requires an allowed root, a
 * regular file, root ownership and no write bit for others. Only then does dlopen run; the path
 * the loader reports for the handle is checked again, since an already loaded object may be
 * returned. AllowedDirs holds each given directory plus its canonical form for these prefix
 * checks.
 */
#include "common/utils/posix/lib_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "common/utils/logger.h"
#include "common/utils/text_conv.h"

namespace {

const std::vector<std::string>& SystemLibraryDirs() {
  static const std::vector<std::string> dirs = {"/lib", "/lib64", "/usr/lib", "/usr/lib64"};
  return dirs;
}

std::string ErrorText(int err) {
  char buffer[256];
  // Relies on the GNU strerror_r, which returns the message pointer (not necessarily buffer); the
  // text is copied into the string.
  return strerror_r(err, buffer, sizeof buffer);
}

std::string DlError() {
  const char* error = ::dlerror();
  return error ? error : "unknown error";
}

// The canonical form of path, empty when it cannot be resolved (errno set).
std::string CanonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return std::string();
  return resolved;
}

bool HasDotDotPart(const std::string& path) {
  std::size_t begin = 0;
  // The <= bound also visits the empty part after a trailing '/'. For "a/../b" the parts are a, ..
  // and b, and the second matches. Only a part exactly equal to ".." matches, so "..x" passes.
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (path.compare(begin, end - begin, "..") == 0) return true;
    begin = end + 1;
  }
  return false;
}

// The allowed directories as given and as resolved (so /lib still matches where it links to /usr/lib).
class AllowedDirs {
 public:
  explicit AllowedDirs(const std::vector<std::string>& dirs) : given_(dirs) {
    for (const auto& dir : dirs) {
      roots_.push_back(dir);
      std::string canonical = CanonicalPath(dir);
      // Both forms are kept so that a canonical path matches whichever form it starts with.
      if (!canonical.empty() && canonical != dir) roots_.push_back(canonical);
    }
  }

  const std::vector<std::string>& given() const { return given_; }

  bool Contains(const std::string& canonical_path) const {
    for (const auto& root : roots_) {
      // A path matches only when the character after the root is '/' and something follows it.
      // With root /lib, "/lib/x.so" matches, but "/lib64/y" and "/lib/" itself do not.
      if (canonical_path.size() > root.size() + 1 && canonical_path.compare(0, root.size(), root) == 0 &&
          canonical_path[root.size()] == '/') {
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<std::string> given_;
  std::vector<std::string> roots_;
};

std::string UnexpectedDirectoryMessage(const std::string& path) {
  return "dlopen() function loaded shared library " + path +
         " from unexpected directory.. For security reason the agent may load shared library only located "
         "within the following direcories: /lib, /lib64, /usr/lib and /usr/lib64";
}

// The directories the dynamic loader searches for the program's own dependencies.
std::vector<std::string> LoaderSearchDirs() {
  std::vector<std::string> dirs;
  void* self = ::dlopen(nullptr, RTLD_LAZY);
  if (!self) return dirs;
  Dl_serinfo size;
  // The first dlinfo call only reports the buffer size and entry count. The second needs a buffer
  // of that size with both fields preset before it fills in the directory list.
  if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::unique_ptr<char[]> buffer(new char[size.dls_size]);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.get());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (::dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt; ++i) dirs.push_back(info->dls_serpath[i].dls_name);
    }
  }
  ::dlclose(self);
  return dirs;
}

// The first existing file of that name in a search directory that lies in the allowed directories.
std::string FindInLibraryDirs(const std::string& name, const AllowedDirs& allowed) {
  std::vector<std::string> dirs = LoaderSearchDirs();
  // The allowed directories come after the loader's own search order, so an allowed search
  // directory is tried first.
  dirs.insert(dirs.end(), allowed.given().begin(), allowed.given().end());
  for (const auto& dir : dirs) {
    std::string canonical_dir = CanonicalPath(dir);
    // A directory that cannot be resolved, or that lies outside every allowed root, is skipped
    // before any file in it is looked at.
    if (canonical_dir.empty() || !allowed.Contains(canonical_dir + "/" + name)) continue;
    std::string candidate = canonical_dir + "/" + name;
    struct stat st;
    // Only existence is tested here; type, owner and mode are left to CheckLibraryFile.
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return std::string();
}

// Throws unless the canonical path is a regular file that lies in the allowed directories, is owned by
// root and is not writable by others.
void CheckLibraryFile(const std::string& path, const AllowedDirs& allowed) {
  if (!allowed.Contains(path)) throw std::runtime_error(UnexpectedDirectoryMessage(path));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    throw std::runtime_error("Cannot load shared library " + path + ". " + ErrorText(errno));
  }
  const char* problem = nullptr;
  if (!S_ISREG(st.st_mode)) {
    problem = "it is not a regular file";
  } else if (st.st_uid != 0) {
    problem = "it is not owned by root";
  } else if (st.st_mode & S_IWOTH) {
    problem = "it is writable by others";
  }
  if (problem) {
    throw std::runtime_error("Refusing to load shared library " + path + ": " + problem +
                             ". For security reason the agent loads only libraries owned by root and not "
                             "writable by others");
  }
}

}  // namespace

LibLoader::LibLoader(const char* name) : LibLoader(name, SystemLibraryDirs()) {}

LibLoader::LibLoader(const char* name, const std::vector<std::string>& allowed_dirs)
    : name_(name ? name : "") {
  AllowedDirs allowed(allowed_dirs);
  if (name_.empty()) throw std::runtime_error("Cannot load shared library: no name given.");
  if (HasDotDotPart(name_)) {
    throw std::runtime_error("Cannot load shared library " + name_ +
                             ". A \"..\" part is not allowed in its name");
  }
  std::string candidate = name_;
  // Only a name without '/' is searched for. Any path, relative or absolute, goes straight to
  // canonicalization.
  if (name_.find('/') == std::string::npos) {
    candidate = FindInLibraryDirs(name_, allowed);
    if (candidate.empty()) {
      throw std::runtime_error("Cannot load shared library " + name_ +
                               ". Not found in the system library directories");
    }
  }
  // realpath follows symbolic links, so a link is judged, and opened, by the file it leads to. Its
  // errno feeds the message below.
  path_ = CanonicalPath(candidate);
  if (path_.empty())
    throw std::runtime_error("Cannot load shared library " + name_ + ". " + ErrorText(errno));
  CheckLibraryFile(path_, allowed);

  // dlopen gets the checked canonical path, which contains '/', so the loader's search path plays
  // no part.
  handle_ = ::dlopen(path_.c_str(), RTLD_LAZY);
  if (!handle_) throw std::runtime_error("Cannot load shared library " + name_ + ". " + DlError());

  // The object the loader actually used: one already loaded from another path is reused as it is.
  link_map* map = nullptr;
  // l_name is the path of the object the loader actually uses. When the same library was already
  // loaded under another path, l_name names that path, which is why it is checked against the
  // allowed roots again below.
  if (::dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) {
    std::ostringstream handle_text;
    handle_text << handle_;
    LOG_ERROR(L"cannot get the info for handle " << handle_text.str() << L": " << DlError());
    ::dlclose(handle_);
    throw std::runtime_error("Cannot get info for shared library: " + name_ + ".");
  }
  std::string loaded = map->l_name;
  LOG_DEBUG(L"Loaded library: " << Utf8ToWide(loaded));
  std::string loaded_canonical = CanonicalPath(loaded);
  if (loaded_canonical.empty() || !allowed.Contains(loaded_canonical)) {
    ::dlclose(handle_);
    throw std::runtime_error(UnexpectedDirectoryMessage(loaded));
  }
}

LibLoader::~LibLoader() { ::dlclose(handle_); }

void LibLoader::GetFunction(const char* function_name, void*& address) const {
  ::dlerror();
  // The preceding dlerror call clears any stale message, so an error read after dlsym belongs to
  // this lookup. A symbol whose value is null sets no error and is handled separately.
  void* found = ::dlsym(handle_, function_name);
  if (const char* error = ::dlerror()) {
    throw std::runtime_error("Cannot find function '" + std::string(function_name) + "' in shared library '" +
                             name_ + "'. " + error);
  }
  if (!found) {
    throw std::runtime_error("Function '" + std::string(function_name) + "' loaded from shared library '" +
                             name_ + "' resolved to NULL pointer.");
  }
  // Written only on success, so a throwing call leaves the caller's pointer as it was.
  address = found;
}
