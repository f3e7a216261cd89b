/*
 * Keeps a complete saved project in memory as one string constant, so a test can hand it to the
 * project reader or write it to a file without needing a data file of its own. The unusual values
 * sit in entries that are in use: the active calibration is a halftone one of bit depth 2, and the
 * active registration is the one whose camera corner lies far outside its sensor. A reader that
 * dropped those entries would therefore leave the active ids pointing at nothing.
 */
#pragma once
// A project as the previous release (0.19.3 before the stricter reader) saved it, byte for byte:
// the window opened a hand-made file and saved it again without a word. It holds what that release
// kept and the stricter reader then refused: halftone and PWM calibrations of bit depth 2, a halftone
// calibration stored before its bit depth and algorithm were recorded (saved with the default 8),
// camera ROI corners off the sensor, and an ROI parameter the ROI does not read beyond 64 bits.

namespace dlpc900::testing {

// White space is part of the data: the text starts right after the opening parenthesis and ends
// with a line break, so reformatting it changes the project. It holds Chinese names, so the file
// has to stay UTF-8. The extremes are chosen by size: the tag is 2^64, one above the largest
// unsigned 64-bit number, and the corner at y 5000000000 does not fit 32 bits. The point pairs
// still agree with their matrix, as camera point (10, 0) gives 2 * 10 + 100 = 120 and 100, so the
// corners are what stands out in both profiles.
inline constexpr char PREVIOUS_RELEASE_PROJECT[] = R"yaml(version: 20
metadata:
  name: earlier
  created: '2026-11-02T10:00:00+00:00'
  description: ''
patterns:
  - name: A
    background_image_path: null
    source_image_path: null
    source_threshold: 128
    source_invert: false
    source_x: 0
    source_y: 0
    source_width: 0
    source_height: 0
    source_lock_aspect: true
    source_resampling: lanczos
    source_transform_mode: fit
    source_rotation_deg: 0.0
    source_rotation_center_x: null
    source_rotation_center_y: null
    source_pixel_paint_mask: null
    source_pixel_erase_mask: null
    live_boolean: null
    image_layers: []
    rois:
      - shape: circle
        params:
          cx: 300
          cy: 300
          radius: 50
          tag: 18446744073709551616
        'on': true
        name: ''
        enabled: true
        locked: false
        gray_value: 255
        requested_intensity_percent: null
        linearize_relative_intensity: false
        calibration_id: ''
        target_irradiance_mw_mm2: null
        target_power_mw: null
        notes: ''
        rotation_deg: 0.0
        rotation_center_x: null
        rotation_center_y: null
        group_id: ''
        group_name: ''
        ui_scale_percent: 100.0
sequence:
  repeat: true
  dmd_block_load:
    enabled: false
    start_block: 0
    block_count: 15
  external_trigger_period_us: 0
  intensity_output:
    mode: spatial_halftone
    halftone_algorithm: bayer4
    pwm_slots: 8
    pwm_strategy: balanced
  entries:
    - pattern_index: 0
      exposure_us: 20000
      dark_time_us: 0
      bit_depth: 1
      led_select: BLUE
      trigger_type: INTERNAL
      invert_pattern: false
      insert_black_frame: false
      buffer_swap: false
      trigger_out_1: false
      clear_after_exposure: true
      disable_trigger2: false
      external_light_percent: null
      capture_camera: false
      daq_marker: null
triggers:
  input_1:
    delay_us: 105
    falling_edge: false
  input_2:
    delay_us: 0
    falling_edge: false
  output_1:
    rising_delay_us: 0
    falling_delay_us: 0
    invert: false
  output_2:
    rising_delay_us: 0
    falling_delay_us: 0
    invert: false
optics:
  active_calibration_id: cal-h
  output_orientation: rotate_180
  calibrations:
    - id: cal-n
      name: Native
      led_channel: RED
      wavelength_nm: null
      led_current_code: 128
      bit_depth: 1
      intensity_output_mode: native
      halftone_algorithm: null
      pwm_slots: null
      pwm_strategy: null
      measurement_plane: sample
      projected_pixel_pitch_um: null
      verified: true
      instrument: Meter
      measured_at: '2026-10-01'
      points:
        - gray_value: 0
          irradiance_mw_mm2: 0.0
        - gray_value: 255
          irradiance_mw_mm2: 2.0
      notes: ''
    - id: cal-h
      name: Halftone two bits
      led_channel: BLUE
      wavelength_nm: null
      led_current_code: 128
      bit_depth: 2
      intensity_output_mode: spatial_halftone
      halftone_algorithm: bayer4
      pwm_slots: null
      pwm_strategy: null
      measurement_plane: sample
      projected_pixel_pitch_um: null
      verified: true
      instrument: Meter
      measured_at: '2026-10-01'
      points:
        - gray_value: 0
          irradiance_mw_mm2: 0.0
        - gray_value: 255
          irradiance_mw_mm2: 2.0
      notes: ''
    - id: cal-p
      name: PWM two bits
      led_channel: GREEN
      wavelength_nm: null
      led_current_code: 128
      bit_depth: 2
      intensity_output_mode: temporal_pwm
      halftone_algorithm: null
      pwm_slots: 4
      pwm_strategy: balanced
      measurement_plane: sample
      projected_pixel_pitch_um: null
      verified: true
      instrument: Meter
      measured_at: '2026-10-01'
      points:
        - gray_value: 0
          irradiance_mw_mm2: 0.0
        - gray_value: 255
          irradiance_mw_mm2: 2.0
      notes: ''
    - id: cal-old
      name: Older halftone
      led_channel: BLUE
      wavelength_nm: null
      led_current_code: 128
      bit_depth: 8
      intensity_output_mode: spatial_halftone
      halftone_algorithm: null
      pwm_slots: null
      pwm_strategy: null
      measurement_plane: sample
      projected_pixel_pitch_um: null
      verified: true
      instrument: Meter
      measured_at: '2026-10-01'
      points:
        - gray_value: 0
          irradiance_mw_mm2: 0.0
        - gray_value: 255
          irradiance_mw_mm2: 2.0
      notes: ''
integrations:
  auto_coordinate_otf: false
  camera:
    enabled: false
    adapter: simulator
    exposure_us: 10000
    trigger: External Line 1
    hardware_timed: false
  light:
    enabled: false
    adapter: simulator
    intensity_percent: 0.0
    channel: Channel 1
    hardware_timed: false
  daq:
    enabled: false
    adapter: simulator
    sample_rate_hz: 10000
    trigger: PFI0
    hardware_timed: false
remote_control:
  host: 127.0.0.1
  port: 8765
  allow_lan: false
  rate_limit_per_second: 20
  auto_start: false
safety:
  limits:
    max_continuous_exposure_ms: null
    max_cycle_dose_mj_mm2: null
    max_cumulative_dose_mj_mm2: null
    max_dmd_intensity_percent: null
    max_external_light_percent: null
    require_interlock_closed: false
    require_hardware_watchdog: false
    watchdog_timeout_ms: 1000
  interlock_adapter: ''
camera_dmd_registration:
  active_registration_id: reg-far
  profiles:
    - registration_id: reg-far
      name: Far corner
      model: affine
      camera_width: 2048
      camera_height: 2048
      camera_roi:
        x: 200000
        y: 0
        width: 2048
        height: 2048
      objective: ''
      microscope: ''
      camera_name: ''
      optical_path: ''
      camera_points:
        - - 0.0
          - 0.0
        - - 10.0
          - 0.0
        - - 0.0
          - 10.0
      dmd_points:
        - - 100.0
          - 100.0
        - - 120.0
          - 100.0
        - - 100.0
          - 120.0
      matrix:
        - - 2.0
          - 0.0
          - 100.0
        - - 0.0
          - 2.0
          - 100.0
        - - 0.0
          - 0.0
          - 1.0
      distortion:
        k1: 0.0
        k2: 0.0
        p1: 0.0
        p2: 0.0
      rms_error_px: null
      max_error_px: null
      verified: true
      notes: ''
    - registration_id: reg-neg
      name: Negative corner
      model: affine
      camera_width: 0
      camera_height: 0
      camera_roi:
        x: -1
        y: 5000000000
        width: 0
        height: 0
      objective: ''
      microscope: ''
      camera_name: ''
      optical_path: ''
      camera_points:
        - - 0.0
          - 0.0
        - - 10.0
          - 0.0
        - - 0.0
          - 10.0
      dmd_points:
        - - 100.0
          - 100.0
        - - 120.0
          - 100.0
        - - 100.0
          - 120.0
      matrix:
        - - 2.0
          - 0.0
          - 100.0
        - - 0.0
          - 2.0
          - 100.0
        - - 0.0
          - 0.0
          - 1.0
      distortion:
        k1: 0.0
        k2: 0.0
        p1: 0.0
        p2: 0.0
      rms_error_px: null
      max_error_px: null
      verified: false
      notes: ''
fluorescence_analysis:
  enabled: false
  allow_simulated_frames: false
  pattern_name: ''
  registration_id: ''
  metric: mean
  background_mode: none
  background_constant: 0.0
  reference_background_path: ''
  box_filter_radius: 0
  fiber_depixelation_radius: 0
  contrast_low_percentile: 0.0
  contrast_high_percentile: 100.0
  wavelengths:
    - 未分通道
  interleave_offset: 0
  baseline_frames: 5
  frame_interval_ms: 0.0
closed_loop:
  rules: []
advanced_waveforms: []
workflow:
  name: Main Workflow
  nodes:
    - id: start
      name: 开始
      type: start
      x: 40.0
      y: 80.0
      params: {}
    - id: sequence
      name: 运行当前图案序列
      type: pattern_sequence
      x: 280.0
      y: 80.0
      params:
        sequence: current
    - id: end
      name: 结束
      type: end
      x: 560.0
      y: 80.0
      params: {}
  edges:
    - source: start
      target: sequence
      kind: next
    - source: sequence
      target: end
      kind: next
)yaml";

}  // namespace dlpc900::testing
