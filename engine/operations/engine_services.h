// The engine's side of the services that the operation objects call (server/ops/engine_services.h):
// the engine front installs them when it makes the engine's globals and removes them when it frees
// them. Each service is overridden here as the engine builds it; the others keep the base answer.
#pragma once

void InstallEngineServices();
void RemoveEngineServices();
