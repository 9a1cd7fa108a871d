#include "engine/operations/engine_services.h"

#include "server/ops/engine_services.h"

namespace {

class _ENGINE_SERVICES : public ENGINE_SERVICES {};

_ENGINE_SERVICES g_services;
ENGINE_SERVICES* g_replaced = nullptr;
bool g_installed = false;

}  // namespace

void InstallEngineServices() {
  if (g_installed) return;
  g_replaced = SetEngineServices(&g_services);
  g_installed = true;
}

void RemoveEngineServices() {
  if (!g_installed) return;
  // Services installed over the engine's (a test's) stay; otherwise the ones replaced come back.
  if (GetEngineServices() == &g_services) SetEngineServices(g_replaced);
  g_replaced = nullptr;
  g_installed = false;
}
