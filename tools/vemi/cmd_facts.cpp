// vemi inspect: what the library finds for a name, and the metadata the
// module declares, without loading it.
#include <cstdio>
#include <utility>

#include "commands.hpp"
#include "json.hpp"

namespace vemi_tool {

namespace {

// Vectors of pairs rather than maps, because keys such as "dependency" and "interface" can repeat
// and the order of arrival is kept for the output.
struct Inspection {
  std::vector<std::pair<std::string, std::string>> facts, metadata;
};

// The callback for qx_dlinspect; `data` is the Inspection that run_inspect passed. Any kind other
// than QX_INSPECT_FACT is filed as metadata. The key and value are copied into strings.
int take(int kind, const char *key, const char *value, void *data) {
  auto *inspection = static_cast<Inspection *>(data);
  (kind == QX_INSPECT_FACT ? inspection->facts : inspection->metadata).emplace_back(key, value);
  return 0;
}

// A std::string must not be built from a null pointer, so no detail becomes an empty string.
std::string detail_now() {
  const char *detail = qx_dlerror_detail();
  return detail != nullptr ? detail : "";
}

} // namespace

int run_inspect(const Command &command, const Options &options) {
  const std::string &name = options.operands[0];
  qx_dladvise *advise = make_advice(options);
  Inspection inspection;
  // Without an advice record the inspection is skipped, and -1 sends it down the same failure path
  // as a failed inspection.
  const int result = advise != nullptr ? qx_dlinspect(name.c_str(), advise, take, &inspection) : -1;
  qx_dladvise_destroy(&advise);
  if (result != 0) {
    // Read before take_error, while the error is still pending, since that call clears it.
    const std::string reason = one_line(detail_now());
    const std::string error = take_error();
    report_open_failure(command, name, error, reason);
    if (options.json) {
      json::Object object;
      object.add("name", json::string(name));
      add_failure(object, error, reason);
      std::printf("%s\n", object.text().c_str());
    }
    return exit_failed;
  }
  if (!options.json) {
    for (const auto &[key, value] : inspection.facts)
      std::printf("%s: %s\n", key.c_str(), value.c_str());
    if (inspection.metadata.empty())
      std::printf("metadata: none\n");
    else
      std::printf("metadata:\n");
    for (const auto &[key, value] : inspection.metadata)
      std::printf("  %s = %s\n", key.c_str(), value.c_str());
    return exit_ok;
  }
  json::Object object;
  object.add("name", json::string(name)).add("ok", json::boolean(true));
  std::vector<std::string> dependencies;
  std::optional<std::string> descriptor;
  // Two "dependency" facts a and b become one array, ["a", "b"], as a key repeated in an object
  // would be ambiguous. The descriptor is held back too, and the last one wins; other facts go
  // straight into the object in the order they came.
  for (const auto &[key, value] : inspection.facts) {
    if (key == "dependency")
      dependencies.push_back(value);
    else if (key == "descriptor")
      descriptor = value;
    else if (key == "preloaded")
      object.add(key, json::boolean(value == "yes"));
    else
      object.add(key, json::string(value));
  }
  // Added after the loop, so both keys are there even when no such fact was reported.
  object.add("descriptor", json::string_or_null(descriptor))
      .add("dependencies", json::string_array(dependencies));
  std::vector<std::string> pairs, interfaces;
  for (const auto &[key, value] : inspection.metadata) {
    // Each pair is an object of its own, so repeated metadata keys survive. The texts are already
    // JSON, which is why they go through json::array and not json::string_array.
    pairs.push_back(
        json::Object().add("key", json::string(key)).add("value", json::string(value)).text());
    // Interfaces appear twice in the output: among the pairs and in a list of their own.
    if (key == "interface")
      interfaces.push_back(value);
  }
  object.add("metadata", json::array(pairs)).add("interfaces", json::string_array(interfaces));
  std::printf("%s\n", object.text().c_str());
  return exit_ok;
}

} // namespace vemi_tool
