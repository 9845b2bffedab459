#include "agent/volumes/volumes_services.h"

namespace velx::agent {

void to_json(base::Json& out, const wantedMount& m) {
  out = base::Json{{"volume_id", m.VolumeID}, {"name", m.Name}};
}

}  // namespace velx::agent
