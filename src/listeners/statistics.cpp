/*
 * Collects the hosted and blacklisted packages, the download folder size and the client statistics
 * into one JSON reply, then deletes the reported client rows once that reply is sent. Handle keeps
 * those rows in reported_, so PostRouteHook relies on Handle having run first on the same object.
 * Any failed read or serialisation is logged and gives no reply.
 */
#include "src/listeners/statistics.h"

#include <exception>

#include "common/logger/logger.h"
#include "common/runtime/units.h"
#include "src/app/app.h"
#include "src/listeners/response.h"
#include "src/model/transaction_id.h"

namespace fenwary::listeners {
namespace {

constexpr const char* kPersistData = "true";

}  // namespace

std::shared_ptr<Statistics> NewStatistics() {
  auto s = std::make_shared<Statistics>();
  s->logger = fenwary::logger::Get();
  s->GatewayDbFactoryImpl = cache::GetCacheDb();
  s->Cfg = model::SafeConfig().Get();
  s->PurgingFactoryImpl = purging::GetPurgingDal();
  s->DBHandle = dal::GetGatewayDb();
  return s;
}

Result<protocol::ResponsePtr> Statistics::Handle(protocol::Request&) {
  const std::string& tx = app::ServiceName;
  // A null reply with no error: under the Handler contract, nothing is sent for a failure.
  const protocol::ResponsePtr none;
  logger->Info(tx, "Received statistics call, waiting for statistics");

  auto hosted = GatewayDbFactoryImpl->GetAllHostedPackages();
  if (!hosted.ok()) {
    logger->Error(tx, "FailedToGetAllHostedPAckages", "fialed to get all hosted packages with error: %s ",
                  hosted.error());
    return none;
  }
  auto blacklisted = GatewayDbFactoryImpl->GetAllBlacklistedPackages();
  if (!blacklisted.ok()) {
    logger->Error(tx, "FailedToGetAllBlacklistedPckages", "fialed to get all blacklisted packages with error: %s ",
                  blacklisted.error());
    return none;
  }
  auto sizeMB = PurgingFactoryImpl->DownloadDirSizeInMB();
  if (!sizeMB.ok()) {
    logger->Error(tx, "FailedToGetDownloadFolderSize", "fialed to get download folder size with error: %s ",
                  sizeMB.error());
    return none;
  }
  auto clients = DBHandle->GetAllClientStatistics();
  if (!clients.ok()) {
    logger->Error(tx, "FailedToGetClientStats", "failed to get client stats with error: %s ", clients.error());
    return none;
  }

  gateway::Statistics stats;
  // DownloadDirSizeInMB rounds down to whole MiB, so a folder of 1.5 MiB reports 1 and the byte
  // figure here is a single kMiB.
  stats.DownloadFolderSizeInBytes = sizeMB.value() * kMiB;
  stats.HostedPackages = std::move(hosted.value());
  stats.BlacklistedPackages = std::move(blacklisted.value());
  // Copied, not moved: clients.value() is moved into reported_ later, after the body has been
  // built.
  stats.ClientStats = clients.value();
  std::string body;
  try {
    body = stats.ToJSON();
  } catch (const std::exception& e) {
    logger->Error(tx, "FaildTOMarshalTOJson", "fialed to marshal message into json with error: %s ", e.what());
    return none;
  }

  auto id = model::NewTransactionID();
  // When no random identifier can be made, the service name serves as the transaction ID.
  const std::string transactionID = id.ok() ? id.value() : app::ServiceName;
  logger->Info(transactionID, "Package found in DB and reported to DC %+v", body);
  logger->Info(transactionID, "Package hosted : %d : Package Blacklisted : %d : Download folder size in MB : %d",
               stats.HostedPackages.size(), stats.BlacklistedPackages.size(), sizeMB.value());

  // Only these rows are deleted afterwards, so client statistics written after the read remain for
  // the next report.
  reported_ = std::move(clients.value());
  return CreateResponseBody(std::move(body), Cfg->BrokerPath.BrokerStatisticsPath, kPersistData, 200,
                            transactionID);
}

Error Statistics::PostRouteHook(const protocol::Request&, const protocol::Response&) {
  const std::string& tx = app::ServiceName;
  Error err = DBHandle->DeleteReportedClientStats(reported_);
  if (!err) {
    logger->Debug(tx, "successfully truncated client stats table");
    return {};
  }
  // A not-found result is no failure; only other errors are logged and passed back.
  if (err.IsNotFound()) {
    logger->Debug(tx, "no client stats found to delete");
    return {};
  }
  logger->Error(tx, "FailedToDeleteClientStats", "failed to truncate client stats with error: %s ", err);
  return err;
}

}  // namespace fenwary::listeners
