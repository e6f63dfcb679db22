#include "src/handler/workers.h"

namespace fenwary::handler {

Workers DefaultWorkers() {
  Workers w;
  // Plug-in points, one call each:
  // w.InitLocalDB = [] { return dal::GetGatewayDb()->Init(); };
  // w.InitCatalogue = [] { return cache::GetCacheDb()->Init(); };
  // w.LoadCatalogue = [] { return cache::GetCacheDb()->ReadFromLocalDB(); };
  // w.WriteBack = [] { cache::GetCacheDb()->WriteToLocalDB(); };
  // w.HTTPServer = [](const CancelToken& t) { server::GetDal()->StartHTTPServer(t); };
  // w.DownloadManager = [] { auto dm = downloadmanager::GetDownloadManagerDal(); return {serve counts, resume}; };
  // w.Cleanup = [] { cleanup::GetCleanupDal()->CleanStaleDownloads(); };
  return w;
}

}  // namespace fenwary::handler
