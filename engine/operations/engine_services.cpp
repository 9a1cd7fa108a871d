/*
 * Connects the engine's real imaging jobs and partition functions to the service interface through
 * one static object. Once InstallEngineServices has run, a call of an interface function reaches
 * an override here, which passes its arguments on to zk::jobs or to an en function and returns
 * that result unchanged. Install and Remove work as a pair and remember which services were in
 * place before.
 */
#include "engine/operations/engine_services.h"

#include "engine/operations/image_jobs.h"
#include "engine/operations/image_restore.h"
#include "engine/operations/partition_ops.h"
#include "engine/operations/partition_text.h"
#include "engine/operations/engine_services_interface.h"

namespace {

// The engine's answers to the operation objects: the imaging jobs, the smallest restore of an
// image partition and the partition entry points.
class _ENGINE_SERVICES : public ENGINE_SERVICES {
 public:
  ZKRESULT CreateImage(SELECTED_PARTITION* list, const char* imagePath, std::uint32_t options,
                       std::uint32_t compressionLevel, const char* description, std::uint32_t spanBytes,
                       const char* password, JobStatus** status) override {
    // The job status is handed out before the job runs, so the caller holds it even when the job
    // fails.
    if (status) *status = TheJobStatus();
    // The zk::jobs qualifier is needed here and in the methods below: an unqualified CreateImage
    // would find this method itself, not the job.
    return zk::jobs::CreateImage(list, imagePath, options, compressionLevel, description, spanBytes, password);
  }
  ZKRESULT RestoreImage(IMAGE_PARTITION_ENTRY* list, PI* target, bool wholeDisk, const char* sourcePath,
                        std::uint32_t options, JobStatus** status, std::uint32_t jobFlags) override {
    // Set before the job as in CreateImage. Note that status and jobFlags stand in a different
    // order in the interface than the job's own argument list, which has no status.
    if (status) *status = TheJobStatus();
    return zk::jobs::RestoreImage(list, target, wholeDisk, sourcePath, options, jobFlags);
  }
  ZKRESULT EstimateImageSpace(SELECTED_PARTITION* list, bool removable, std::uint32_t spanMB, std::uint32_t flags,
                              IMAGE_SPACE_ESTIMATE* estimate) override {
    return zk::jobs::EstimateImageSpace(list, removable, spanMB, flags, estimate);
  }
  ZKRESULT FindPartitionByPath(const char* path, PI** out) override { return zk::jobs::FindPartitionByPath(path, out); }
  bool IsPartitionInUse(PI* pi, const char* path) override { return zk::jobs::IsPartitionInUse(pi, path); }
  ZKRESULT BuildImagePartitionList(CPartitionSelect* selection, IMAGE_PARTITION_ENTRY** list) override {
    return zk::jobs::BuildImagePartitionList(selection, list);
  }
  void FreeImagePartitionList(IMAGE_PARTITION_ENTRY** list) override { zk::jobs::FreeImagePartitionList(list); }
  ZKRESULT CheckRestoreSpace(PI* target, IMAGE_PARTITION_ENTRY* list, const char* imagePath,
                             std::int32_t* resizeChoice, bool interactive) override {
    // The job takes one argument more than the interface; calls that come through the services
    // pass false for it.
    return zk::jobs::CheckRestoreSpace(target, list, imagePath, resizeChoice, interactive, false);
  }

  ZKRESULT SetActive(PI* pi) override { return enSetActive(pi); }
  ZKRESULT GetCreateInfo(PI* freeSpace, EN_CREATE_INFO* info) override { return enGetCreateInfo(freeSpace, info); }
  ZKRESULT Create(PI* freeSpace, std::uint8_t fsCode, const char* label, std::uint32_t size, std::uint32_t start,
                  std::uint8_t flags, char driveLetter) override {
    return enCreate(freeSpace, fsCode, label, size, start, flags, driveLetter);
  }
  // Also the end of the path of DeletePartitionRecord while these services are installed.
  ZKRESULT Delete(PI* pi, std::uint32_t wipe) override { return enDelete(pi, wipe); }
  ZKRESULT Format(PI* pi, std::uint8_t fsCode, const char* label, std::uint32_t flags) override {
    return enFormat(pi, fsCode, label, flags);
  }
  ZKRESULT Hide(PI* pi) override { return enHide(pi); }
  ZKRESULT GetLabel(PI* pi, char* buffer, std::uint32_t length) override { return enGetLabel(pi, buffer, length); }
  ZKRESULT SetLabel(PI* pi, const char* label) override { return enSetLabel(pi, label); }
  // Replaces the base answer, which is the image's total sector count.
  std::uint32_t GetImageMinSects(PartStore* image) override { return enGetImageMinSects(image); }
};

// Static, so it outlives its installation, as SetEngineServices demands of its caller.
_ENGINE_SERVICES g_services;
// Null stands for the base services, which is also what SetEngineServices takes to put the base
// back.
ENGINE_SERVICES* g_replaced = nullptr;
bool g_installed = false;

}  // namespace

// The guard protects g_replaced: a second pass would get &g_services back as the replaced object,
// and Remove would then install the engine's services again instead of taking them out.
void InstallEngineServices() {
  if (g_installed) return;
  g_replaced = SetEngineServices(&g_services);
  g_installed = true;
}

void RemoveEngineServices() {
  if (!g_installed) return;
  // Services installed over the engine's (a test's) stay; otherwise the ones replaced come back.
  if (GetEngineServices() == &g_services) SetEngineServices(g_replaced);
  // Forgotten even when other services stay on top, so a later Install records afresh what it
  // replaces.
  g_replaced = nullptr;
  g_installed = false;
}
