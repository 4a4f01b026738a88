// The engine's side of one whole recalculation, shared by the window tests
// that drive the road (road_fixture.cpp).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/xdnd_source.h"

namespace talmira::e2e::road {

// The three files of the road: the prices and two of technological cards.
struct RoadFiles {
  std::filesystem::path prices, dental, cosmetic;
};

// Today's date as the run folder's name has it (dd.mm.yyyy).
std::string today();

// The scriptable engine's scenario: requests recorded to `record`, the
// analysis held until `analysis_gate` exists, the generation after its
// first file until `write_gate` exists; the run folder is
// "Пересчёт <today>" in the request's output folder.
std::string scenario(const std::filesystem::path& record, const RoadFiles& f,
                     const std::filesystem::path& analysis_gate, const std::filesystem::path& write_gate);

// The requests the engine received, in order; those of one method.
std::vector<nlohmann::json> requests(const std::filesystem::path& record);
std::vector<nlohmann::json> requests_of(const std::filesystem::path& record, const std::string& method);

// Drags `path` from outside onto the drop zone of `role` and lets it go.
void drop_file(WebKitWebView* view, XdndSource& dnd, const std::filesystem::path& path, const std::string& role);
// Finds the program's window for the drag source, keeping the main loop going.
bool find_target(XdndSource& dnd);

// The engine program placed at `to` (a hard link where it can be).
void place_program(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace talmira::e2e::road
