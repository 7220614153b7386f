// The process entry: everything happens in qv::app::run.
#include "app/lib.h"

int main() {
  qv::app::run();
}
