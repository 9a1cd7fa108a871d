/*
 * Forwards the free functions to whichever engine g_engine points at. The pointer starts at a
 * built-in base object and SetImageEngine never lets it become null, so the forwarders call
 * through it without a check. The base methods refuse jobs with a logged error and answer the
 * partition questions with nothing found and not in use.
 */
#include "server/ops/image_engine.h"

#include "foundation/debug_log.h"

namespace {

IMAGE_ENGINE g_standIn;
IMAGE_ENGINE* g_engine = &g_standIn;

ZKRESULT NotAvailable(const char* job) {
  DbgPrint("%s: the imaging engine is not available\n", job);
  return ERR_ENGINE_NO_DISKS;
}

}  // namespace

ZKRESULT IMAGE_ENGINE::CreateImage(SELECTED_PARTITION*, const char*, std::uint32_t, std::uint32_t, const char*,
                                   std::uint32_t, const char*, JobStatus** status) {
  // Cleared so that a caller does not mistake an old pointer for a running job after the refusal.
  if (status) *status = nullptr;
  return NotAvailable("CreateImage");
}
ZKRESULT IMAGE_ENGINE::RestoreImage(IMAGE_PARTITION_ENTRY*, PI*, bool, const char*, std::uint32_t, JobStatus** status,
                                    std::uint32_t) {
  if (status) *status = nullptr;
  return NotAvailable("RestoreImage");
}
ZKRESULT IMAGE_ENGINE::EstimateImageSpace(SELECTED_PARTITION*, bool, std::uint32_t, std::uint32_t,
                                          IMAGE_SPACE_ESTIMATE*) {
  return NotAvailable("EstimateImageSpace");
}
ZKRESULT IMAGE_ENGINE::FindPartitionByPath(const char*, PI** out) {
  // Finding nothing is not an error here: the result is ZK_OK, so callers must test the pointer as
  // well as the code.
  if (out) *out = nullptr;
  return ZK_OK;
}
bool IMAGE_ENGINE::IsPartitionInUse(PI*, const char*) { return false; }

IMAGE_ENGINE* SetImageEngine(IMAGE_ENGINE* engine) {
  // The base is reported as null, so the answer can be passed back later to restore the earlier
  // state. A first install returns null, and installing null brings the base back. The replaced
  // engine is not deleted.
  IMAGE_ENGINE* old = g_engine == &g_standIn ? nullptr : g_engine;
  g_engine = engine ? engine : &g_standIn;
  return old;
}

ZKRESULT CreateImage(SELECTED_PARTITION* list, const char* imagePath, std::uint32_t options,
                     std::uint32_t compressionLevel, const char* description, std::uint32_t spanBytes,
                     const char* password, JobStatus** status) {
  return g_engine->CreateImage(list, imagePath, options, compressionLevel, description, spanBytes, password, status);
}
ZKRESULT RestoreImage(IMAGE_PARTITION_ENTRY* list, PI* target, bool wholeDisk, const char* sourcePath,
                      std::uint32_t options, JobStatus** status, std::uint32_t jobFlags) {
  return g_engine->RestoreImage(list, target, wholeDisk, sourcePath, options, status, jobFlags);
}
ZKRESULT EstimateImageSpace(SELECTED_PARTITION* list, bool removable, std::uint32_t spanMB, std::uint32_t flags,
                            IMAGE_SPACE_ESTIMATE* estimate) {
  return g_engine->EstimateImageSpace(list, removable, spanMB, flags, estimate);
}
ZKRESULT FindPartitionByPath(const char* path, PI** out) { return g_engine->FindPartitionByPath(path, out); }
bool IsPartitionInUse(PI* pi, const char* path) { return g_engine->IsPartitionInUse(pi, path); }
