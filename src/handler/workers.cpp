#include "src/handler/workers.h"

#include "src/cache/cache_db.h"
#include "src/cleanup/cleanup_dal.h"
#include "src/dal/gateway_db.h"
#include "src/downloadmanager/download_manager.h"
#include "src/server/http_server.h"

namespace fenwary::handler {

Workers DefaultWorkers() {
  Workers w;
  // Plug-in points, one call each.
  w.InitLocalDB = [] { return dal::GetGatewayDb()->Init(); };
  w.InitCatalogue = [] { return cache::GetCacheDb()->Init(); };
  w.LoadCatalogue = [] { return cache::GetCacheDb()->ReadFromLocalDB(); };
  w.WriteBack = [] { cache::GetCacheDb()->WriteToLocalDB(); };
  w.FlushCatalogue = [] { return cache::GetCacheDb()->WriteBackOnce(); };
  w.HTTPServer = [](const CancelToken& t) { server::RunHTTPServer(t); };
  w.DownloadManager = [] {
    downloadmanager::DownloadManagerPtr dm = downloadmanager::GetDownloadManagerDal();
    return std::pair<Workers::Task, Workers::Task>{
        [dm] { dm->UpdatePackageServeCount(downloadmanager::ServeCountCh()); }, [dm] { dm->ResumeDownloads(); }};
  };
  w.Cleanup = [] { cleanup::GetCleanupDal()->CleanStaleDownloads(); };
  return w;
}

}  // namespace fenwary::handler
