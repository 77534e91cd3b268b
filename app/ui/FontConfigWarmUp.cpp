#include "app/ui/FontConfigWarmUp.hpp"

#include <fontconfig/fontconfig.h>
#include <pthread.h>

namespace velto {

FontConfigWarmUp::FontConfigWarmUp()
    : thread_([] {
          pthread_setname_np(pthread_self(), "font-warm-up");
          // Whoever finishes loading first installs the configuration;
          // a GUI thread that asks meanwhile loads its own and one is dropped.
          FcInit();
      }) {}

FontConfigWarmUp::~FontConfigWarmUp() { thread_.join(); }

}  // namespace velto
