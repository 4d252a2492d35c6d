// pellmark: installs or removes the filter drivers named by an INF file.
#include "installer/pellmark_app.h"

pellmark::CpellmarkApp theApp;

int main(int argc, char** argv) {
  theApp.InitInstance(argc, argv);
  return 0;
}
