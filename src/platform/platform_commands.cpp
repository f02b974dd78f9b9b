/*
 * Registers the two update commands on the dispatcher. Both share one immutable copy of the hooks;
 * a check that finds no update answers JSON null, and a successful install answers null.
 */
#include "platform/platform_commands.h"

#include <memory>

namespace tv {

Status register_platform_commands(Dispatcher& d, UpdateHooks hooks) {
  auto shared = std::make_shared<const UpdateHooks>(std::move(hooks));
  return d.add_all({
      {"check_update",
       [shared](AppState& st, const Args&) -> Result<ojson> {
         TV_ASSIGN(auto info, check_update(st, shared->version));
         if (!info) return ojson(nullptr);
         return update_info_to_json(*info);
       }},
      {"install_update",
       [shared](AppState& st, const Args&) -> Result<ojson> {
         return null_on_success(install_update(st, *shared));
       }},
  });
}

}  // namespace tv
