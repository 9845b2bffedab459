/*
 * Gathers the names a report must hide into one flat list, and turns such a list plus a caller's
 * text into a redacted text. The gathering takes the session once, asks for the account's volumes
 * through its client and hands plain JSON to a function that touches neither the network nor the
 * host. Rows of an unexpected shape are passed over or give empty texts.
 */
#include "agent/diagnostics/known_names.h"

#include <exception>
#include <memory>

#include "agent/diagnostics/redact.h"
#include "api/client.h"

namespace velx::agent {

std::vector<std::string> knownNames(const Host& a) {
  // Holding the shared pointer keeps the session, and the client borrowed from it, alive until the
  // request is over.
  std::shared_ptr<const Session> s = a.current();
  return knownNamesFrom(a.volumes->mountState(), a.volumes->readWantedMounts(),
                        volumesForNames(s ? s->Client.get() : nullptr));
}

std::vector<std::string> knownNamesFrom(const base::Json& mounts,
                                        const std::vector<wantedMount>& wanted,
                                        const base::Json& volumes) {
  std::vector<std::string> names;
  if (mounts.is_array()) {
    for (const base::Json& row : mounts) {
      names.push_back(base::JsonText(row, "name"));
      const base::Json& obj = base::ObjectOrEmpty(row);
      auto source = obj.find("source");
      if (source == obj.end() || !source->is_string()) continue;
      const std::string& text = source->get_ref<const std::string&>();
      // "/srv/a/photos" adds "photos"; "photos" and "/srv/photos/" add nothing here.
      const std::size_t slash = text.rfind('/');
      if (slash != std::string::npos && slash + 1 < text.size()) {
        names.push_back(text.substr(slash + 1));
      }
    }
  }
  for (const wantedMount& m : wanted) names.push_back(m.Name);
  if (volumes.is_array()) {
    for (const base::Json& item : volumes) {
      const base::Json& volume = base::ObjectOrEmpty(item);
      names.push_back(base::JsonText(volume, "name"));
      names.push_back(base::JsonText(volume, "key_volume"));
      auto appliance = volume.find("appliance");
      names.push_back(appliance == volume.end() ? "" : base::JsonText(*appliance, "container"));
    }
  }
  return names;
}

base::Json volumesForNames(const api::Client* signedIn) {
  if (signedIn == nullptr) return nullptr;
  try {
    return signedIn->Get("/v1/volumes");
  } catch (const std::exception&) {
    return nullptr;
  }
}

base::OrderedJson diagnosticsRedact(std::vector<std::string> names, const base::Json& params) {
  const base::Json& p = base::ObjectOrEmpty(params);
  if (auto extra = p.find("names"); extra != p.end() && extra->is_array()) {
    for (const base::Json& item : *extra) {
      if (item.is_string()) names.push_back(item.get<std::string>());
    }
  }
  const nameRedactor redactor = newNameRedactor(names);
  // The fixed patterns run first, so they see the text before a neutral name can break up a secret
  // or an address.
  return {{"text", redactor.apply(redact(base::JsonText(p, "text")))}};
}

}  // namespace velx::agent
