// Reads back what each shipped exe carries: its manifest (Windows 10 and 11,
// long paths, asInvoker; per-monitor DPI awareness for the window program),
// its icon at 16, 24, 32, 48 and 256 pixels, and its version information.
//   resources_check VERSION EXE [EXE...]     ("-gui" before the window program)
#include <windows.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

int failures = 0;

void expect(bool ok, const wchar_t* exe, const char* what) {
  if (ok) return;
  ++failures;
  std::fprintf(stderr, "%ls: %s\n", exe, what);
}

std::string resource(HMODULE m, const wchar_t* type, int id) {
  HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(id), type);
  if (!r) return {};
  HGLOBAL g = LoadResource(m, r);
  const char* p = g ? static_cast<const char*>(LockResource(g)) : nullptr;
  return p ? std::string(p, SizeofResource(m, r)) : std::string();
}

#pragma pack(push, 2)
struct groupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

std::wstring versionString(const std::vector<char>& info, const wchar_t* key) {
  wchar_t* v = nullptr;
  UINT n = 0;
  std::wstring path = std::wstring(L"\\StringFileInfo\\041904B0\\") + key;
  if (!VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&v), &n) || !v) return {};
  return std::wstring(v, n && v[n - 1] == 0 ? n - 1 : n);
}

void check(const wchar_t* exe, const std::wstring& version, bool gui) {
  HMODULE m =
      LoadLibraryExW(exe, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  expect(m != nullptr, exe, "cannot be opened");
  if (!m) return;
  const std::string man = resource(m, MAKEINTRESOURCEW(24), 1);
  expect(man.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}") != std::string::npos, exe,
         "manifest: Windows 10 and 11 not named as supported");
  expect(man.find(">true</longPathAware>") != std::string::npos, exe, "manifest: no longPathAware");
  expect(man.find("level=\"asInvoker\"") != std::string::npos, exe, "manifest: not asInvoker");
  expect(
      (man.find(">PerMonitorV2</dpiAwareness>") != std::string::npos) == gui, exe,
      gui ? "manifest: not per-monitor DPI aware" : "manifest: DPI awareness in a console program");

  const std::string group = resource(m, MAKEINTRESOURCEW(14), 1);  // RT_GROUP_ICON
  std::set<int> sizes;
  if (group.size() >= 6) {
    const WORD count = *reinterpret_cast<const WORD*>(group.data() + 4);
    for (WORD i = 0; i < count && 6 + (i + 1) * sizeof(groupEntry) <= group.size(); ++i) {
      const auto* e =
          reinterpret_cast<const groupEntry*>(group.data() + 6 + i * sizeof(groupEntry));
      sizes.insert(e->width == 0 ? 256 : e->width);
      expect(!resource(m, MAKEINTRESOURCEW(3), e->id).empty(), exe, "icon: an image is missing");
    }
  }
  expect(sizes == std::set<int>{16, 24, 32, 48, 256}, exe, "icon: not at 16, 24, 32, 48, 256");
  FreeLibrary(m);

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe, &ignored);
  std::vector<char> info(size);
  expect(size && GetFileVersionInfoW(exe, 0, size, info.data()), exe, "no version information");
  if (!size) return;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT n = 0;
  expect(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &n) && fixed, exe,
         "no fixed version");
  wchar_t dotted[64] = {};
  if (fixed) {
    std::swprintf(dotted, 64, L"%u.%u.%u", HIWORD(fixed->dwFileVersionMS),
                  LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS));
  }
  expect(L"v" + std::wstring(dotted) == version, exe, "fixed version is not the build's");
  expect(versionString(info, L"ProductVersion") == version, exe,
         "ProductVersion is not the build's");
  expect(versionString(info, L"ProductName") == L"Orvane Stavel", exe, "ProductName");
  std::wstring name = exe;
  name = name.substr(name.find_last_of(L"\\/") + 1);
  expect(versionString(info, L"OriginalFilename") == name, exe, "OriginalFilename");
  expect(!versionString(info, L"FileDescription").empty(), exe, "no FileDescription");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: resources_check VERSION [-gui] EXE...\n");
    return 2;
  }
  int checked = 0;
  bool gui = false;
  for (int i = 2; i < argc; ++i) {
    if (std::wstring(argv[i]) == L"-gui") {
      gui = true;
      continue;
    }
    check(argv[i], argv[1], gui);
    gui = false;
    ++checked;
  }
  std::printf("%d exes checked, %d faults\n", checked, failures);
  return failures ? 1 : 0;
}
