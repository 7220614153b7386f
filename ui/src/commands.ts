// The backend's commands and the shell components' requests that the page
// sends, with the shapes of their arguments and replies.
import { invoke } from "./ipc";

export type LayerKind = "sensor" | "wind" | "boundaries" | "plumes" | "leaks";

export interface LayerDto {
  id: number;
  name: string;
  kind: LayerKind;
  visible: boolean;
  rowCount: number;
  arrowColorIdx: number | null;
  sensorStrokeColor: string | null;
  sensorStrokeWidth: number | null;
  sensorFillEnabled: boolean | null;
  sensorRadiusMode: string | null;
  sensorRadiusMeters: number | null;
  sensorType: string | null;
  sensorModel: string | null;
  boundaryFillEnabled: boolean | null;
  boundaryLineWidth: number | null;
  boundaryColorIdx: number | null;
  annotationVisible: boolean | null;
  boundaryHasText: boolean | null;
}

export interface SourceFileDto {
  fileIdx: number;
  sourcePath: string;
  displayName: string;
  templateId: string | null;
  rowCount: number;
  ingestTsMs: number;
}

export interface ProjectInfo {
  dir: string;
  schemaVersion: number;
}

export interface RecentItem {
  path: string;
  lastOpenedMs: number;
}

export interface TemplateMatchDto {
  name: string;
  layerKind: LayerKind;
  primaryValue: string | null;
  sensorType: string | null;
  source: string;
  score: number;
}

export interface IngestResult {
  layerId: number;
  fileIdx: number;
  rowCount: number;
  warnings: string[];
}

export interface WindIngestOptions {
  averageSingle: boolean;
  moveToLat: number | null;
  moveToLon: number | null;
  clipTsMinMs: number | null;
  clipTsMaxMs: number | null;
}

export interface WindIngestResult {
  layerId: number;
  filesIngested: number;
  rowsIngested: number;
  rowsClippedOut: number;
  averaged: boolean;
}

export interface ColumnTime {
  header: string;
  format: string;
}

// The hand-made column choices of one delimited file, key for key as the
// backend reads them.
export interface ManualMapping {
  layerKind: "sensor" | "wind" | "boundaries";
  latitude: string;
  longitude: string;
  date: ColumnTime | null;
  time: ColumnTime | null;
  altitude: string | null;
  pitch: string | null;
  roll: string | null;
  heading: string | null;
  groundSpeed: string | null;
  windSpeed: string | null;
  windDirection: string | null;
  windHeight: string | null;
  primaryValue: string | null;
}

export interface ManualIngestArgs {
  layerId: number;
  path: string;
  mapping: ManualMapping;
  matchRegex: string;
  saveAsTemplate: string | null;
}

// Per-run parameters of the analyses: only the keys given replace the
// project's values.
export type Overrides = Record<string, number>;

export interface LeakDetectionArgs {
  sourceLayerId: number;
  windLayerId: number | null;
  boundaryLayerId: number | null;
  outputLayerName: string | null;
  overrides: Overrides;
}

export interface LateralCorrectionResult {
  outputLayerId: number;
  outputLayerName: string;
  rowCount: number;
  skippedCount: number;
  meanOffsetM: number;
  maxOffsetM: number;
  meanBearingDeg: number;
}

export interface UpdateInfo {
  version: string;
  url: string;
  notes: string | null;
}

export type QcStatus = "good" | "warning" | "skipped";

export interface QcCheck {
  status: QcStatus;
  group: string;
  name: string;
  observation: string;
  reference: string;
  explanation: string;
}

// Sent back unchanged for the PDF: the page never edits it.
export interface QcResult {
  layerName: string;
  sensorModel: string | null;
  sensorTypeLabel: string;
  dataTimeUtc: string | null;
  dataTimeLocal: string | null;
  totalRecords: number;
  valueFrequencyHz: number | null;
  valueMin: number | null;
  valueMax: number | null;
  checks: QcCheck[];
  overallOk: boolean;
}

export interface McpStatus {
  enabled: boolean;
  running: boolean;
  port: number;
  boundAddr: string | null;
  token: string;
  lastError: string | null;
}

// The texts of a support request; null where the user gave nothing.
export interface SupportInput {
  screenshotPngBase64: string | null;
  requestText: string | null;
  contactName: string | null;
  contactEmail: string | null;
  includeDatabase: boolean;
}

export const cmd = {
  projectOpen: (path: string) => invoke<ProjectInfo>("project_open", { path }),
  projectNew: (path: string) => invoke<ProjectInfo>("project_new", { path }),
  projectNewFresh: (path: string) => invoke<ProjectInfo>("project_new_fresh", { path }),
  projectClose: () => invoke<null>("project_close"),
  projectActive: () => invoke<string | null>("project_active"),
  projectDbExists: (path: string) => invoke<boolean>("project_db_exists", { path }),
  projectRecent: () => invoke<RecentItem[]>("project_recent"),

  tosStatus: () => invoke<{ accepted: boolean; currentHash: string }>("tos_status"),
  tosText: () => invoke<string>("tos_text"),
  tosAccept: () => invoke<null>("tos_accept"),
  tosReset: () => invoke<null>("tos_reset"),
  onboardingStatus: () => invoke<{ seen: boolean; currentVersion: number }>("onboarding_status"),
  onboardingMarkSeen: () => invoke<null>("onboarding_mark_seen"),
  onboardingReset: () => invoke<null>("onboarding_reset"),
  uiPrefsGet: () => invoke<string | null>("ui_prefs_get"),
  uiPrefsSet: (value: string) => invoke<null>("ui_prefs_set", { value }),
  uiDialogMemoryGet: () => invoke<string | null>("ui_dialog_memory_get"),
  uiDialogMemorySet: (value: string) => invoke<null>("ui_dialog_memory_set", { value }),

  layerList: () => invoke<LayerDto[]>("layer_list"),
  layerFiles: (layerId: number) => invoke<SourceFileDto[]>("layer_files", { layerId }),
  layerCreate: (name: string, kind: LayerKind) => invoke<LayerDto>("layer_create", { name, kind }),
  layerRename: (layerId: number, name: string) => invoke<null>("layer_rename", { layerId, name }),
  layerSetVisibility: (layerId: number, visible: boolean) =>
    invoke<null>("layer_set_visibility", { layerId, visible }),
  layerBbox: (layerId: number) =>
    invoke<{ minLat: number; maxLat: number; minLon: number; maxLon: number } | null>(
      "layer_bbox",
      { layerId },
    ),
  layerDelete: (layerId: number) => invoke<null>("layer_delete", { layerId }),
  layerDeleteFiles: (layerId: number, fileIdxs: number[]) =>
    invoke<number>("layer_delete_files", { layerId, fileIdxs }),
  layerMoveFiles: (srcLayerId: number, dstLayerId: number, fileIdxs: number[]) =>
    invoke<{ filesMoved: number; rowsMoved: number }>("layer_move_files", {
      srcLayerId,
      dstLayerId,
      fileIdxs,
    }),
  layerExport: (layerId: number, format: "csv" | "kml", outputPath: string) =>
    invoke<{ rowsWritten: number }>("layer_export", { layerId, format, outputPath }),
  layerValueQuantiles: (layerId: number, quantiles: number[], attr: string) =>
    invoke<{ min: number | null; max: number | null } | null>("layer_value_quantiles", {
      layerId,
      quantiles,
      attr,
    }),
  layerWindGeojson: (layerId: number) => invoke<string>("layer_wind_geojson", { layerId }),
  layerSensorPointsGeojson: (layerId: number, attr: string) =>
    invoke<string>("layer_sensor_points_geojson", { layerId, attr }),
  layerBoundariesGeojson: (layerId: number) => invoke<string>("layer_boundaries_geojson", { layerId }),
  layerPlumesGeojson: (layerId: number) => invoke<string>("layer_plumes_geojson", { layerId }),
  layerFluxPlanesGeojson: (layerId: number) => invoke<string>("layer_flux_planes_geojson", { layerId }),
  sensorAltBaseline: (layerId: number) =>
    invoke<{ min: number; max: number } | null>("sensor_alt_baseline", { layerId }),
  layerSetSensorType: (layerId: number, sensorType: string | null) =>
    invoke<null>("layer_set_sensor_type", { layerId, sensorType }),
  layerSetSensorStyle: (
    layerId: number,
    s: {
      strokeColor: string | null;
      strokeWidth: number | null;
      fillEnabled: boolean | null;
      radiusMode: string | null;
      radiusMeters: number | null;
    },
  ) => invoke<null>("layer_set_sensor_style", { layerId, ...s }),
  layerSetBoundaryStyle: (
    layerId: number,
    s: { fillEnabled: boolean | null; lineWidth: number | null; colorIdx: number | null },
  ) => invoke<null>("layer_set_boundary_style", { layerId, ...s }),
  layerSetArrowColor: (layerId: number, colorIdx: number | null) =>
    invoke<null>("layer_set_arrow_color", { layerId, colorIdx }),
  layerSetAnnotationVisible: (layerId: number, visible: boolean) =>
    invoke<null>("layer_set_annotation_visible", { layerId, visible }),

  ingestMatch: (path: string) => invoke<TemplateMatchDto[]>("ingest_match", { path }),
  ingestCsv: (layerId: number, path: string, templateName: string, prewarm: boolean) =>
    invoke<IngestResult>("ingest_csv", { layerId, path, templateName, prewarm }),
  kmlImport: (layerId: number, path: string) => invoke<IngestResult>("kml_import", { layerId, path }),
  ingestCsvHeaders: (path: string) => invoke<string[]>("ingest_csv_headers", { path }),
  ingestSuggestMatchRegex: (path: string) => invoke<string>("ingest_suggest_match_regex", { path }),
  ingestCsvWind: (layerId: number, paths: string[], templateName: string, options: WindIngestOptions) =>
    invoke<WindIngestResult>("ingest_csv_wind", { layerId, paths, templateName, options }),
  ingestCsvManual: (args: ManualIngestArgs) => invoke<IngestResult>("ingest_csv_manual", { args }),
  sensorTsRange: (layerId: number) =>
    invoke<{ minTsMs: number; maxTsMs: number } | null>("sensor_ts_range", { layerId }),

  algoLeakDetection: (args: LeakDetectionArgs) =>
    invoke<{ outputLayerId: number; outputLayerName: string; leakCount: number }>(
      "algo_leak_detection",
      { ...args },
    ),
  algoPlumeQ: (sourceLayerId: number, windLayerId: number, plumeLayerId: number, overrides: Overrides) =>
    invoke<unknown>("algo_plume_q", { sourceLayerId, windLayerId, plumeLayerId, overrides }),
  algoTrackSegmentation: (sourceLayerId: number, outputLayerName: string | null) =>
    invoke<{ outputLayerId: number; outputLayerName: string; rowCount: number }>(
      "algo_track_segmentation",
      { sourceLayerId, outputLayerName, overrides: {} },
    ),
  algoWindEstimation: (sourceLayerId: number, outputLayerName: string | null, overrides: Overrides) =>
    invoke<{ outputLayerId: number; outputLayerName: string }>("algo_wind_estimation", {
      sourceLayerId,
      outputLayerName,
      overrides,
    }),
  algoLateralCorrection: (sourceLayerId: number, outputLayerName: string | null, skipInvalid: boolean) =>
    invoke<LateralCorrectionResult>("algo_lateral_correction", {
      sourceLayerId,
      outputLayerName,
      skipInvalid,
    }),
  prewarmSensorLayer: (layerId: number) => invoke<null>("prewarm_sensor_layer", { layerId }),

  progressCancel: (jobId: string) => invoke<null>("progress_cancel", { jobId }),
  recordActivity: (action: string, detail: unknown) =>
    invoke<null>("record_activity", { action, detail }),
  updateCheck: () => invoke<UpdateInfo | null>("update_check"),
  updateDownload: (url: string) => invoke<string>("update_download", { url }),

  qcSensorLayer: (layerId: number) => invoke<QcResult>("qc_sensor_layer", { layerId }),
  qcExportPdf: (result: QcResult, generatedAt: string, outputPath: string) =>
    invoke<null>("qc_export_pdf", { result, generatedAt, outputPath }),

  mcpStatus: () => invoke<McpStatus>("mcp_status"),
  mcpSetEnabled: (enabled: boolean) => invoke<McpStatus>("mcp_set_enabled", { enabled }),
  mcpSetPort: (port: number) => invoke<McpStatus>("mcp_set_port", { port }),
  mcpRegenerateToken: () => invoke<McpStatus>("mcp_regenerate_token"),

  captureAppWindow: () => invoke<string | null>("capture_app_window"),
  supportSubmitTicket: (input: SupportInput & { subject: string | null }) =>
    invoke<{ issueKey: string | null }>("support_submit_ticket", { ...input }),
  supportReport: (outputPath: string, input: SupportInput) =>
    invoke<{ path: string; bytes: number }>("support_report", { outputPath, ...input }),
};

export interface FileFilter {
  name: string;
  extensions: string[];
}

// The shell components' own requests.
export const shell = {
  appVersion: () => invoke<string>("plugin:app|version"),
  pickFolder: (title?: string) =>
    invoke<string | null>("plugin:dialog|open", {
      options: { directory: true, multiple: false, title },
    }),
  pickFiles: async (filters: FileFilter[], multiple = true): Promise<string[]> => {
    const r = await invoke<string | string[] | null>("plugin:dialog|open", {
      options: { directory: false, multiple, filters },
    });
    if (r === null || r === undefined) return [];
    return Array.isArray(r) ? r : [r];
  },
  saveFile: (defaultPath: string, filters: FileFilter[]) =>
    invoke<string | null>("plugin:dialog|save", { options: { defaultPath, filters } }),
  exit: (code: number) => invoke<null>("plugin:process|exit", { code }),
  revealInFolder: (path: string) =>
    invoke<null>("plugin:opener|reveal_item_in_dir", { paths: [path] }),
};

export const CSV_FILTER: FileFilter = { name: "CSV", extensions: ["csv"] };
export const KML_FILTER: FileFilter = { name: "KML/KMZ", extensions: ["kml", "kmz"] };
