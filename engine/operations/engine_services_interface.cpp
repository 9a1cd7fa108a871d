/*
 * Routes the operation objects' calls to whichever service object is installed, and supplies the
 * fallback answers. The free functions go through g_services, which starts at the base object and
 * is changed by SetEngineServices alone. The base methods do no work on disks or images: they
 * clear certain outputs and return a fixed answer, in most cases an error that is also logged. The
 * pointer has no lock, so services should not be exchanged while another thread calls through it.
 */
#include "engine/operations/engine_services_interface.h"

#include "foundation/debug_log.h"
#include "imagestore/part_store.h"
#include "engine/operations/op_interfaces.h"

namespace {

ENGINE_SERVICES g_base;
// Set from a constant address and reset to &g_base in place of null, so the forwarders below can
// use it without a check.
ENGINE_SERVICES* g_services = &g_base;

// Logs the job's name and hands the code back, so that a base method can refuse in a single
// return.
ZKRESULT NotBuilt(const char* job, ZKRESULT code) {
  DbgPrint("%s: the engine does not offer this yet\n", job);
  return code;
}

}  // namespace

ZKRESULT ENGINE_SERVICES::CreateImage(SELECTED_PARTITION*, const char*, std::uint32_t, std::uint32_t, const char*,
                                      std::uint32_t, const char*, JobStatus** status) {
  // Cleared so that the caller does not go on to read a stale status after the refusal.
  if (status) *status = nullptr;
  return NotBuilt("CreateImage", ERR_ENGINE_NO_DISKS);
}
ZKRESULT ENGINE_SERVICES::RestoreImage(IMAGE_PARTITION_ENTRY*, PI*, bool, const char*, std::uint32_t,
                                       JobStatus** status, std::uint32_t) {
  if (status) *status = nullptr;
  return NotBuilt("RestoreImage", ERR_ENGINE_NO_DISKS);
}
// The estimate is left as the caller passed it, so its figures mean nothing after this error.
ZKRESULT ENGINE_SERVICES::EstimateImageSpace(SELECTED_PARTITION*, bool, std::uint32_t, std::uint32_t,
                                             IMAGE_SPACE_ESTIMATE*) {
  return NotBuilt("EstimateImageSpace", ERR_ENGINE_NO_DISKS);
}
// Finding nothing counts as success and is not logged; callers have to test *out, not just the
// result.
ZKRESULT ENGINE_SERVICES::FindPartitionByPath(const char*, PI** out) {
  if (out) *out = nullptr;
  return ZK_OK;
}
bool ENGINE_SERVICES::IsPartitionInUse(PI*, const char*) { return false; }

// The whole partition is the cautious answer: a target of that size has room for every sector of
// the image's partition. A null image gives 0.
std::uint32_t ENGINE_SERVICES::GetImageMinSects(PartStore* image) { return image ? image->GetTotalSectors() : 0; }
ZKRESULT ENGINE_SERVICES::BuildImagePartitionList(CPartitionSelect*, IMAGE_PARTITION_ENTRY** list) {
  if (list) *list = nullptr;
  return NotBuilt("BuildImagePartitionList", ERR_OP_NOT_AVAILABLE);
}
// Frees no entries, since the base builds none. A list made by other services must be released
// while those are still installed, otherwise this body just drops the pointer.
void ENGINE_SERVICES::FreeImagePartitionList(IMAGE_PARTITION_ENTRY** list) {
  if (list) *list = nullptr;
}
// An error rather than ZK_OK, and resizeChoice is left unchanged.
ZKRESULT ENGINE_SERVICES::CheckRestoreSpace(PI*, IMAGE_PARTITION_ENTRY*, const char*, std::int32_t*, bool) {
  return NotBuilt("CheckRestoreSpace", ERR_OP_NOT_AVAILABLE);
}

ZKRESULT ENGINE_SERVICES::SetActive(PI*) { return NotBuilt("SetActive", ERR_OP_NOT_AVAILABLE); }
ZKRESULT ENGINE_SERVICES::GetCreateInfo(PI*, EN_CREATE_INFO*) { return NotBuilt("GetCreateInfo", ERR_OP_NOT_AVAILABLE); }
ZKRESULT ENGINE_SERVICES::Create(PI*, std::uint8_t, const char*, std::uint32_t, std::uint32_t, std::uint8_t, char) {
  return NotBuilt("Create", ERR_OP_NOT_AVAILABLE);
}
ZKRESULT ENGINE_SERVICES::Delete(PI*, std::uint32_t) { return NotBuilt("Delete", ERR_OP_NOT_AVAILABLE); }
ZKRESULT ENGINE_SERVICES::Format(PI*, std::uint8_t, const char*, std::uint32_t) {
  return NotBuilt("Format", ERR_OP_NOT_AVAILABLE);
}
ZKRESULT ENGINE_SERVICES::Hide(PI*) { return NotBuilt("Hide", ERR_OP_NOT_AVAILABLE); }
ZKRESULT ENGINE_SERVICES::GetLabel(PI*, char* buffer, std::uint32_t length) {
  // Leaves an empty string for callers that show the buffer despite the error; with length 0 there
  // is no room even for the terminator.
  if (buffer && length) *buffer = '\0';
  return NotBuilt("GetLabel", ERR_OP_NOT_AVAILABLE);
}
ZKRESULT ENGINE_SERVICES::SetLabel(PI*, const char*) { return NotBuilt("SetLabel", ERR_OP_NOT_AVAILABLE); }

// The answer can be passed back in later to undo the exchange. From the base, installing A answers
// null, then installing B answers A; passing A again answers B, and passing null then answers A
// and restores the base.
ENGINE_SERVICES* SetEngineServices(ENGINE_SERVICES* services) {
  ENGINE_SERVICES* old = g_services == &g_base ? nullptr : g_services;
  g_services = services ? services : &g_base;
  return old;
}
ENGINE_SERVICES* GetEngineServices() { return g_services; }

// Like the forwarders after it, reads g_services at the time of the call, so an exchange of
// services takes effect with the next call.
ZKRESULT CreateImage(SELECTED_PARTITION* list, const char* imagePath, std::uint32_t options,
                     std::uint32_t compressionLevel, const char* description, std::uint32_t spanBytes,
                     const char* password, JobStatus** status) {
  return g_services->CreateImage(list, imagePath, options, compressionLevel, description, spanBytes, password,
                                 status);
}
ZKRESULT RestoreImage(IMAGE_PARTITION_ENTRY* list, PI* target, bool wholeDisk, const char* sourcePath,
                      std::uint32_t options, JobStatus** status, std::uint32_t jobFlags) {
  return g_services->RestoreImage(list, target, wholeDisk, sourcePath, options, status, jobFlags);
}
ZKRESULT EstimateImageSpace(SELECTED_PARTITION* list, bool removable, std::uint32_t spanMB, std::uint32_t flags,
                            IMAGE_SPACE_ESTIMATE* estimate) {
  return g_services->EstimateImageSpace(list, removable, spanMB, flags, estimate);
}
ZKRESULT FindPartitionByPath(const char* path, PI** out) { return g_services->FindPartitionByPath(path, out); }
bool IsPartitionInUse(PI* pi, const char* path) { return g_services->IsPartitionInUse(pi, path); }
std::uint32_t GetImageMinSects(PartStore* image) { return g_services->GetImageMinSects(image); }
// Pair with FreeImagePartitionList under the same installed services, because both calls are
// routed separately.
ZKRESULT BuildImagePartitionList(CPartitionSelect* selection, IMAGE_PARTITION_ENTRY** list) {
  return g_services->BuildImagePartitionList(selection, list);
}
void FreeImagePartitionList(IMAGE_PARTITION_ENTRY** list) { g_services->FreeImagePartitionList(list); }
ZKRESULT CheckRestoreSpace(PI* target, IMAGE_PARTITION_ENTRY* list, const char* imagePath, std::int32_t* resizeChoice,
                           bool interactive) {
  return g_services->CheckRestoreSpace(target, list, imagePath, resizeChoice, interactive);
}
// A free function under its own name, so that it can be handed over as a plain function pointer
// while the delete still follows the installed services.
ZKRESULT DeletePartitionRecord(PI* pi, std::uint32_t wipe) { return g_services->Delete(pi, wipe); }
