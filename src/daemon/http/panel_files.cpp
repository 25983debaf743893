// The table stays empty until the panel's build step generates its own in place of this file.
#include "daemon/http/panel.hpp"

namespace yw::daemon::http {

std::span<const PanelFile> panel_files() { return {}; }

}  // namespace yw::daemon::http
