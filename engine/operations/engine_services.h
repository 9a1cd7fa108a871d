// The engine's side of the services that the operation objects call (engine/operations/engine_services_interface.h):
// the engine front installs them when it makes the engine's globals and removes them when it frees
// them. Each service is overridden here as the engine builds it; the others keep the base answer.
#pragma once

void InstallEngineServices();
void RemoveEngineServices();
