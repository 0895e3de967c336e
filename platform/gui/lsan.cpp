// Fontconfig keeps parts of its configuration and of the fonts it scanned
// for the life of the process, and so do the X libraries; those are not our
// leaks to report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libexpat.so\n"
         "leak:libX11.so\n";
}
