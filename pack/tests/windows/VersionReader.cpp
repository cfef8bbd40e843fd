// Reads back, through the Windows API, what a program file's resources and checksum say,
// and writes it as a JSON report: the version strings and fixed versions as
// GetFileVersionInfoW / VerQueryValueW give them, the header and computed checksums of
// MapFileAndCheckSumW, and the icon group IDI_ICON1 and manifest as FindResourceW finds
// them, with the size of the icon Windows makes of the group's best 256-pixel image.
//
// Usage: VersionReader PROGRAM REPORT (a file: the standard output of a program that
// wine starts may be lost).
#include <windows.h>

#include <imagehlp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Json.h"

namespace {

const wchar_t* const kStringNames[] = {L"CompanyName",   L"FileDescription",  L"FileVersion",
                                       L"InternalName",  L"OriginalFilename", L"ProductName",
                                       L"ProductVersion"};

// Maps the program as data, so none of its code runs and its imports are not loaded. Resource
// pointers lead into this mapping and end with it.
struct Library {
  HMODULE handle;
  explicit Library(const wchar_t* path)
      : handle(LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
  ~Library() {
    if (handle) FreeLibrary(handle);
  }
};

// Destroys the icon at the end of the scope; a null handle means that none was made.
struct Icon {
  HICON handle;
  ~Icon() {
    if (handle) DestroyIcon(handle);
  }
};

std::string Number(unsigned long long value) { return std::to_string(value); }

// "strings" and "fixed" of the version resource, or null for each when there is none.
std::string VersionReport(const wchar_t* path) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  std::vector<unsigned char> block(size);
  // Size 0 means no version data could be found. All three keys are still written, so the report
  // keeps its shape.
  if (size == 0 || !GetFileVersionInfoW(path, 0, size, block.data())) {
    return "\"strings\": null, \"fixed\": null, \"translation\": null";
  }
  std::string out = "\"strings\": {";
  for (const wchar_t* name : kStringNames) {
    // The block name joins language 0409 and code page 04B0 (1200, Unicode). Strings stored under
    // another pair are reported as null.
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t* value = nullptr;
    UINT length = 0;
    // Comparing pointers is enough to spot the first name, since the loop walks this same array.
    if (name != kStringNames[0]) out += ", ";
    bool found =
        VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length);
    // `value` points into `block`, so it is copied into the report while `block` lives.
    out += JsonString(name) + ": " + (found ? JsonString(value) : "null");
  }
  out += "}, \"fixed\": ";
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) &&
      length >= sizeof *fixed) {
    // Each version DWORD packs two 16-bit parts, high part first: 0x00010002 gives 1, 2.
    out += "{\"signature\": " + Number(fixed->dwSignature) + ", \"file\": [" +
           Number(HIWORD(fixed->dwFileVersionMS)) + ", " + Number(LOWORD(fixed->dwFileVersionMS)) +
           ", " + Number(HIWORD(fixed->dwFileVersionLS)) + ", " +
           Number(LOWORD(fixed->dwFileVersionLS)) + "], \"product\": [" +
           Number(HIWORD(fixed->dwProductVersionMS)) + ", " +
           Number(LOWORD(fixed->dwProductVersionMS)) + ", " +
           Number(HIWORD(fixed->dwProductVersionLS)) + ", " +
           Number(LOWORD(fixed->dwProductVersionLS)) +
           "], \"flags_mask\": " + Number(fixed->dwFileFlagsMask) +
           ", \"flags\": " + Number(fixed->dwFileFlags) + ", \"os\": " + Number(fixed->dwFileOS) +
           ", \"type\": " + Number(fixed->dwFileType) + "}";
  } else {
    out += "null";
  }
  out += ", \"translation\": ";
  WORD* translation = nullptr;
  // The length is in bytes, and 4 hold one pair of language and code page. Further pairs are not
  // reported.
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                     reinterpret_cast<void**>(&translation), &length) &&
      length >= 4) {
    out += "[" + Number(translation[0]) + ", " + Number(translation[1]) + "]";
  } else {
    out += "null";
  }
  return out;
}

// A failed call shows in `status`, which is 0 on success, and not as null sums.
std::string ChecksumReport(const wchar_t* path) {
  DWORD header = 0;
  DWORD computed = 0;
  DWORD status = MapFileAndCheckSumW(path, &header, &computed);
  return "\"checksum\": {\"status\": " + Number(status) + ", \"header\": " + Number(header) +
         ", \"computed\": " + Number(computed) + "}";
}

// The bytes of a resource as FindResourceW / LoadResource give them, or empty.
std::vector<unsigned char> Resource(HMODULE module, const wchar_t* name, const wchar_t* type) {
  // Neither the loaded handle nor the locked pointer needs freeing. The bytes are copied out, so
  // the result outlives the module.
  HRSRC found = FindResourceW(module, name, type);
  HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
  const unsigned char* bytes =
      loaded ? static_cast<const unsigned char*>(LockResource(loaded)) : nullptr;
  if (bytes == nullptr) return {};
  return std::vector<unsigned char>(bytes, bytes + SizeofResource(module, found));
}

// Two lowercase digits for each byte, in JSON quotes: 0x0A gives 0a. `digits` has room for the
// pair and its zero.
std::string Hex(const std::vector<unsigned char>& bytes) {
  std::string out = "\"";
  char digits[3];
  for (unsigned char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    out += digits;
  }
  return out + "\"";
}

std::string ResourceReport(const wchar_t* path) {
  Library library(path);
  if (library.handle == nullptr) return "\"loaded\": false";
  // The group is only a directory that lists images by id; the pixels are resources of their own,
  // fetched below.
  std::vector<unsigned char> group = Resource(library.handle, L"IDI_ICON1", MAKEINTRESOURCEW(14));
  std::vector<unsigned char> manifest =
      Resource(library.handle, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  std::string out =
      "\"loaded\": true, \"group\": " + (group.empty() ? std::string("null") : Hex(group)) +
      ", \"manifest\": " + (manifest.empty() ? std::string("null") : Hex(manifest)) +
      ", \"icon\": ";
  // Picks the id of the entry that fits 256 by 256 best. An id of 0 means no image, whether the
  // group is missing or the lookup failed.
  int id = group.empty()
               ? 0
               : LookupIconIdFromDirectoryEx(group.data(), TRUE, 256, 256, LR_DEFAULTCOLOR);
  std::vector<unsigned char> image =
      id ? Resource(library.handle, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3))
         : std::vector<unsigned char>();
  // 0x00030000 is the icon format version that this call expects.
  Icon icon{image.empty() ? nullptr
                          : CreateIconFromResourceEx(image.data(), static_cast<DWORD>(image.size()),
                                                     TRUE, 0x00030000, 256, 256, LR_DEFAULTCOLOR)};
  // Zeroed first, so width and height are reported as 0 when no icon could be made.
  ICONINFO info{};
  BITMAP bitmap{};
  if (icon.handle && GetIconInfo(icon.handle, &info)) {
    // A black-and-white icon has no colour bitmap, so its mask is measured. GetIconInfo makes new
    // bitmaps, which the caller must delete.
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
  }
  out += "{\"id\": " + Number(id) +
         ", \"image\": " + (image.empty() ? std::string("null") : Hex(image)) +
         ", \"width\": " + Number(bitmap.bmWidth) + ", \"height\": " + Number(bitmap.bmHeight) +
         "}";
  return out;
}

}  // namespace

// Exits with 2 for a wrong argument count and 3 when the report cannot be written whole. Missing
// resources still give 0, because the report itself records them.
int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: VersionReader PROGRAM REPORT\n");
    return 2;
  }
  // Each part returns bare members without outer braces, so they join into one object here.
  std::string report = "{" + VersionReport(argv[1]) + ", " + ChecksumReport(argv[1]) + ", " +
                       ResourceReport(argv[1]) + "}\n";
  FILE* out = _wfopen(argv[2], L"wb");
  if (out == nullptr) return 3;
  bool written = std::fwrite(report.data(), 1, report.size(), out) == report.size();
  // Closing comes first, so the file is closed even after a short write, and an error in the final
  // flush counts as a failure.
  return std::fclose(out) == 0 && written ? 0 : 3;
}
