#include "ui/module_app.h"

#include "ui/startup_settings.h"

namespace qx {
namespace {

constinit ModuleApp module_app;

}  // namespace

bool ModuleApp::InitInstance(HINSTANCE module) noexcept {
  module_ = module;
  try {
    texts_.emplace(LoadStartupSettings(module));
    return true;
  } catch (...) {
    return false;
  }
}

ModuleApp& GetModuleApp() { return module_app; }

}  // namespace qx
