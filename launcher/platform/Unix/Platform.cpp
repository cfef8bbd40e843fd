// POSIX stand-ins for the launcher's platform operations. Text is UTF-8, with bytes that
// are not UTF-8 carried as U+DC80..U+DCFF, the way the interpreter decodes them; the
// controlling terminal is the console; a message box writes "[title] text" and a line
// feed to standard error.
#include "../Platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "../../LauncherRules.h"

namespace zolvane::platform {
namespace {

const char kConsoleDevice[] = "/dev/tty";

// Writes the characters of `count` bytes to `out`, which has room for `count` (a byte gives
// at most one); returns how many it wrote. The bootstrap's text passes here at every start.
size_t DecodeInto(const char* bytes, size_t count, wchar_t* out) {
  size_t written = 0;
  size_t i = 0;
  while (i < count) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out[written++] = static_cast<wchar_t>(c);
      ++i;
      continue;
    }
    size_t length = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    char32_t code = length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
    bool valid = length != 0 && i + length <= count;
    for (size_t k = 1; valid && k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    static const char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && code >= kSmallest[length] && code <= 0x10FFFF &&
            !(code >= 0xD800 && code <= 0xDFFF);
    if (valid) {
      out[written++] = static_cast<wchar_t>(code);
      i += length;
    } else {
      out[written++] = static_cast<wchar_t>(0xDC00 + c);
      ++i;
    }
  }
  return written;
}

Text Decode(const std::string& bytes) {
  Text out;
  out.Grow(DecodeInto(bytes.data(), bytes.size(), out.Room(bytes.size())));
  return out;
}

std::string Encode(const Text& text) {
  std::string out;
  for (wchar_t w : text) {
    char32_t c = static_cast<char32_t>(w);
    if (c >= 0xDC80 && c <= 0xDCFF) {
      out.push_back(static_cast<char>(c - 0xDC00));
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Text libraryDirectory;

}  // namespace

int MultiByteToWide(const char* bytes, int count, wchar_t* out, int outCount) {
  if (count <= 0 || outCount < count) return 0;
  return static_cast<int>(DecodeInto(bytes, static_cast<size_t>(count), out));
}

// The kernel keeps the arguments as they were passed, each ended by a zero byte.
Text CommandLine() { return Decode(ReadFile("/proc/self/cmdline")); }

bool SplitCommandLine(const Text& commandLine, TextList& arguments) {
  if (commandLine.empty()) return false;
  arguments.clear();
  size_t start = 0;
  while (start < commandLine.size()) {
    size_t end = commandLine.find(L'\0', start);
    if (end == Text::npos) end = commandLine.size();
    arguments.push_back(commandLine.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

Text CurrentDirectory() {
  std::string buffer(256, '\0');
  while (::getcwd(&buffer[0], buffer.size()) == nullptr) {
    if (errno != ERANGE) return Text();
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  return Decode(buffer);
}

bool ChangeDirectory(const Text& path) { return ::chdir(Encode(path).c_str()) == 0; }

Text OwnExecutablePath() {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", &buffer[0], buffer.size());
    if (n < 0) return Text();
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return Decode(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

Text FullPath(const Text& path) { return LexicalFullPath(path, CurrentDirectory()); }

bool PathExists(const Text& path) {
  struct stat info;
  return ::stat(Encode(path).c_str(), &info) == 0;
}

Text EnvironmentValue(const Text& name) {
  const char* value = ::getenv(Encode(name).c_str());
  return value == nullptr ? Text() : Decode(value);
}

void SetEnvironment(const Text& name, const Text& value) {
  ::setenv(Encode(name).c_str(), Encode(value).c_str(), 1);
}

void SetEnvironmentNarrow(const char* name, const char* value) { ::setenv(name, value, 1); }

void SetLibraryDirectory(const Text& path) { libraryDirectory = path; }

// Searched like Windows does: the launcher's own folder, then the library directory.
// RTLD_GLOBAL lets the interpreter's own extension modules find its symbols. Functions are
// bound at their first call, as the interpreter's own program binds them: binding all of
// the runtime's at once costs a start some 0.3 ms.
Library LoadLibraryByName(const char* fileName) {
  Text name = Decode(fileName);
  Text ownFolder =
      FolderFromCut(CutAfterLastSeparator(OwnExecutablePath(), kPathStyle), kPathStyle);
  for (const Text& folder : {ownFolder, libraryDirectory}) {
    if (folder.empty()) continue;
    Text candidate = folder + L"/" + name;
    if (PathExists(candidate)) return ::dlopen(Encode(candidate).c_str(), RTLD_LAZY | RTLD_GLOBAL);
  }
  return nullptr;
}

void* FindEntry(Library library, const char* name) { return ::dlsym(library, name); }

void FreeLibrary(Library library) {
  if (library != nullptr) ::dlclose(library);
}

// The POSIX launcher shows the same texts as the Windows one, which its tests hold it to:
// dlerror()'s words, which name the file again, are not added.
Text LoadFailureText(const Text&) { return Text(); }

void ShowMessage(const Text& text, const Text& title) {
  WriteError(L"[" + title + L"] " + text + L"\n");
}

void WriteError(const Text& text) {
  std::string bytes = Encode(text);
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool AttachParentConsole() {
  int fd = ::open(kConsoleDevice, O_RDWR | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void ReopenOnConsole(std::FILE* stream) { std::freopen(kConsoleDevice, "w", stream); }

int Descriptor(std::FILE* stream) { return ::fileno(stream); }

// The library shares the launcher's C library: its fatal errors already reach standard
// error (the box's stand-in) or the terminal.
void WatchFatalErrors(void*, bool, const wchar_t*) {}
void EndFatalErrorWatch(bool) {}

}  // namespace zolvane::platform
