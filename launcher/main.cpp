// The vexora-server executable: everything happens in run_launcher.
#include "launcher/launcher.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  utf8_arguments(&argc, &argv);
  return run_launcher(argc, argv);
}
