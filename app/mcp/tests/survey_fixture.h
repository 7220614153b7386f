// A small survey project for the agent tools' tests and the official
// client's check: a lawnmower flight over a Gaussian methane plume with
// attitude, extras and timestamps, a wind layer for that flight, a plume
// shape downwind of the source, a site boundary and a point-source
// (sniffer) layer. Every analysis tool has something to find in it.
#pragma once

#include <filesystem>
#include <vector>

#include "app/spine/error.h"
#include "core/model.h"

namespace qv::app::mcp::testing {

struct SurveyLayers {
  LayerId survey;   // sensor, two source files, 3,481 rows
  LayerId wind;     // wind, six samples inside the flight's time span
  LayerId plumes;   // plumes, one shape named "main"
  LayerId site;     // boundaries, one polygon around the flight
  LayerId sniffer;  // sensor, style sensorType "sniffer"
};

// Creates the project "project.db" in dir (made when missing) with the five
// layers in this order (ids 1 to 5 in a new project).
AppResult<SurveyLayers> build_survey_project(const std::filesystem::path& dir);

// Circles flown for 600 s in a steady wind from 230° at 5 m/s, every field
// set (extras too), as rows for a layer of their own: the survey's straight
// lines give the wind solver nothing to fit.
std::vector<SinkRow> circle_flight_rows();

}  // namespace qv::app::mcp::testing
