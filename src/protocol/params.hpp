// params.hpp: the params record of every client method. The dispatcher reads a request's
// `params` value into the method's record before the handler runs; a failure is answered
// with the message of the error, which begins "invalid params: ".
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "json/value.hpp"
#include "protocol/agent_params.hpp"
#include "protocol/device_params.hpp"
#include "protocol/job_params.hpp"
#include "protocol/share_params.hpp"
#include "protocol/trust_params.hpp"

namespace yw::protocol {

// One alternative per method, in the order of params_methods().
using Params = std::variant<
    GetShare,
    ShareInvite,
    ShareJoin,
    ShareVerify,
    ShareAccept,
    ShareEndNow,
    ShareDismiss,
    ShareExtend,
    ShareSetRules,
    GetShareLog,
    ListSharePeers,
    UpdateSharePeer,
    GetServerInfo,
    GetReleaseNotes,
    GetUpdate,
    CheckUpdate,
    SetClientFeatures,
    ClientJournal,
    ListAgents,
    CreateAgent,
    SendMessage,
    UnqueueMessage,
    SendQueuedNow,
    InterruptAgent,
    StopBackgroundTask,
    GetTaskOutput,
    RespondPermission,
    SetAgentMode,
    SwitchProvider,
    SetAgentModel,
    RenameAgent,
    ArchiveAgent,
    DeleteAgent,
    SubscribeTimeline,
    UnsubscribeTimeline,
    FetchTimeline,
    ListProviders,
    GetInterests,
    ListDir,
    GetScreenFrame,
    ScreenClick,
    ScreenType,
    GetAgentImage,
    GetClipboard,
    SetClipboard,
    SearchDirs,
    GetSystemSnapshot,
    GetUsageLimits,
    GetTodayStats,
    ListJobs,
    SaveJob,
    DeleteJob,
    RunJobNow,
    CancelJobRun,
    ListJobRuns,
    PreviewSchedule,
    ListDevices,
    ListSessions,
    ImportSession,
    GetApprovalChallenge,
    GetApprovalStatus,
    RegisterApprovalKey,
    SetDeviceRole,
    RevokeDevice,
    SetAway,
    EndAway,
    GetAway,
    GetAwaySummary,
    SetNotifyPrefs,
    SendTestNotification,
    RegisterLive,
    EndLive,
    ListTrust,
    AddTrust,
    DismissTrust,
    GetPairingOffer,
    OpenPairing,
    GetPendingPairing,
    ConfirmPairing,
    RefusePairing,
    RegisterPush,
    InstallUpdate,
    RemoveTrust>;

struct ParamsMethod {
  std::string_view method;  // "agents.send"
  std::string_view record;  // "SendMessage", as failure texts name it
};

// The 83 methods; entry i is read into alternative i of Params.
std::span<const ParamsMethod> params_methods();

// Reads `params` into the record of `method`. A frame without params carries null, which
// every record refuses, also the records without fields. A name that is no method fails with
// "unknown method " and the name.
Result<Params> read_params(std::string_view method, json::Value params);

}  // namespace yw::protocol
