#include "dlpc900/editor_runs.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#if defined(__linux__)
#include <sched.h>
#endif

#include "dlpc900/errors.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/otf_packing.hpp"
#include "dlpc900/safety.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/memory_pages.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/worker_pool.hpp"
#include "dlpc900/workflow_outcomes.hpp"

namespace dlpc900 {

namespace {

double elapsed_since_ms(std::int64_t started_ns) {
  return static_cast<double>(monotonic_ns() - started_ns) / 1e6;
}

std::int64_t minimum_1bit_us(const std::optional<DmdBlockLoadConfig>& block_load) {
  return block_load ? block_load->minimum_1bit_exposure_us() : DLP6500_FULL_ARRAY_MIN_EXPOSURE_US;
}

// The TRIG_IN_1 setting the rows need: none without external rows, one edge for all of them.
std::optional<TriggerInput1Config> trigger_input_for(const std::vector<PatternLUTEntry>& rows,
                                                     std::int64_t delay_us) {
  bool rising = false;
  bool falling = false;
  for (const auto& row : rows) {
    rising = rising || row.trigger_type == TriggerType::EXTERNAL_POSITIVE;
    falling = falling || row.trigger_type == TriggerType::EXTERNAL_NEGATIVE;
  }
  if (rising && falling)
    throw ValueError("同一OTF序列不能混用TRIG_IN_1上升沿和下降沿；DLPC900的输入边沿是设备全局配置");
  if (!rising && !falling) return std::nullopt;
  return TriggerInput1Config{.delay_us = delay_us, .falling_edge = falling};
}

bool has_external_row(const std::vector<PatternLUTEntry>& rows) {
  for (const auto& row : rows)
    if (workflow::_entry_is_external(row)) return true;
  return false;
}

// Checks the evidence the preflight left for this very request and returns it (bound), or clears
// it and refuses before anything reaches the controller.
support::Map bind_external_evidence(const std::vector<PatternLUTEntry>& rows, bool repeat,
                                    std::int64_t delay_us) {
  const support::Value plan = workflow::_entry_plan_signature(rows);
  std::optional<support::Map> bound;
  workflow::with_external_timing_token([&](std::optional<support::Map>& token) {
    const auto matches = [&](const support::Map& t) {
      const support::Value* signature = t.find("plan_signature");
      const support::Value* token_repeat = t.find("repeat");
      const support::Value* token_delay = t.find("delay_us");
      const support::Value* period = t.find("period_us");
      const support::Value* allowed = t.find("allowed");
      const support::Value* callback_bound = t.find("trigger_callback_bound");
      return signature && *signature == plan && token_repeat && token_repeat->is_bool() &&
             token_repeat->as_bool() == repeat && token_delay && token_delay->is_int() &&
             token_delay->as_int() == delay_us && period && period->is_int() &&
             period->as_int() > 0 && allowed && allowed->truthy() && callback_bound &&
             callback_bound->truthy();
    };
    if (token && matches(*token)) {
      bound = token;
    } else {
      token.reset();
    }
  });
  if (!bound)
    throw RuntimeError(
        "外部触发预检证据已失效：序列、发生器周期、TRIG_IN_1 "
        "延时或极性在提交前发生变化；未向设备发送 Start");
  return *bound;
}

// Drops the evidence when it is still the one this request was bound to.
void release_external_evidence(const support::Map& bound) {
  workflow::with_external_timing_token([&](std::optional<support::Map>& token) {
    if (token && *token == bound) token.reset();
  });
}

workflow::MultiFrameOptions run_options(const EditorRunOptions& options, double encode_ms,
                                        std::int64_t started_ns) {
  workflow::MultiFrameOptions out;
  out.progress = options.progress;
  out.cancel_event = options.cancel_event;
  out.before_start = options.before_start;
  out.residency = options.residency;
  out.encode_duration_ms = encode_ms;
  out.software_started_ns = started_ns;
  out.block_load = options.block_load;
  return out;
}

void raise_if_cancelled(const std::stop_token& cancel, const char* message, const char* operation) {
  if (cancel.stop_requested())
    throw DmdCancelledError(message, {.operation = operation, .retryable = true});
}

// ---- The compile
// ---------------------------------------------------------------------------------
//
// A run compiles every pattern into one 8-bit frame, applies the strategy and packs the results
// into composites. Holding every frame until packing (2 MB each) made a 400-pattern run page-fault
// through 800 MB, one pattern after another, and keep it. Here each composite is built by one task
// on the pixel workers from its own members, rendered one at a time into buffers the task's lane
// reuses, so memory in flight is a few frames and one composite per lane. What each frame's
// content key is gets remembered in the encoding cache under the pattern's render digest, so a
// run of unchanged patterns whose composites the cache still holds renders nothing.
//
// The images, rows, content keys, cache traffic (one lookup per composite, in composite order, and
// a store after each miss) and failures are those of rendering every pattern, preparing the
// strategy and compiling, one step after the other: a pattern that fails to render is reported
// before any row or packing error, and the first such pattern in list order is the one reported.

// Lanes of pixel work at once: each holds a frame, a derived frame, PWM levels and a composite
// builder, about 20 MB.
constexpr int kCompileLanes = 4;

// Cores this process may run on: more lanes than that only add memory.
int usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

class StreamingCompile {
 public:
  StreamingCompile(const PatternSnapshot& patterns, const std::vector<PatternLUTEntry>& rows,
                   const EditorRunOptions& options)
      : patterns_(patterns),
        rows_(rows),
        options_(options),
        strategy_(options.strategy.value_or(IntensityOutputConfig{})),
        cache_(options.encoding_cache),
        rendered_(patterns.size()) {}

  workflow::CompiledOTFSequence run() {
    std::exception_ptr plan_failure;
    try {
      intensity_ = plan_intensity_sequence(patterns_.size(), rows_, strategy_,
                                           minimum_1bit_us(options_.block_load));
      packing_ = workflow::plan_otf_sequence(
          intensity_.sources.size(), intensity_.entries,
          {.block_load = options_.block_load, .encoding_cache = cache_});
    } catch (...) {
      plan_failure = std::current_exception();
    }
    if (cache_) {
      digests_.resize(patterns_.size());
      for (std::size_t p = 0; p < patterns_.size(); ++p)
        digests_[p] = patterns_[p]->render_digest(options_.output_orientation);
    }
    if (plan_failure) {
      render_in_order();
      std::rethrow_exception(plan_failure);
    }
    if (strategy_.mode == IntensityOutputMode::TEMPORAL_PWM)
      ranks_ = temporal_pwm_slot_ranks(strategy_.pwm_slots, strategy_.pwm_strategy);

    build_side_by_side();
    if (failure_) {
      render_in_order();
      std::rethrow_exception(failure_);
    }

    workflow::CompiledOTFSequence compiled;
    // The cache is asked once per composite, in order, and given each one it lacked.
    for (int c = 0; c < packing_.composite_count; ++c) {
      Composite& composite = composites_[static_cast<std::size_t>(c)];
      std::optional<EncodedOTFImage> encoded;
      if (cache_) encoded = cache_->get(composite.key);
      if (!encoded) {
        // Dropped from the cache since the task looked: build it here after all. Another run
        // sharing the cache may have stored the key again in the meantime, so the rebuild must
        // not trust the cache to hold it.
        if (!composite.encoded) {
          Lane lane;
          build(c, lane, /*must_encode=*/true);
        }
        encoded = composite.encoded;
        if (cache_) cache_->put(composite.key, *encoded);
      }
      compiled.images.push_back(std::move(*encoded));
      compiled.image_cache_keys.push_back(std::move(composite.key));
    }
    compiled.definitions = std::move(packing_.definitions);
    compiled.repeat = options_.repeat;
    compiled.total_pattern_bits = packing_.total_pattern_bits;
    return compiled;
  }

 private:
  // What one lane keeps from task to task. Its memory goes back to the system when the compile
  // ends: freed on the pixel workers, it would otherwise stay with their allocator arenas and keep
  // the process larger after every run.
  struct Lane {
    Lane() = default;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    ~Lane() {
      for (support::Image* image : {&frame, &levels, &derived})
        support::release_pages(image->data(), image->size_bytes());
      if (builder) builder->release_memory();
    }

    support::Image frame;
    std::int64_t frame_of = -1;  // the pattern `frame` holds
    support::Image levels;
    std::int64_t levels_of = -1;  // the pattern whose PWM levels `levels` holds
    support::Image derived;
    std::int64_t derived_of = -1;  // the prepared image `derived` holds
    std::optional<OTFCompositeBuilder> builder;
  };

  struct Composite {
    std::string key;
    std::optional<EncodedOTFImage> encoded;  // absent when the cache holds it
  };

  std::string inputs_text(const workflow::OTFSequencePlan::Item& item) const {
    const PreparedImageSource& source =
        intensity_.sources[static_cast<std::size_t>(item.image_index)];
    const auto& digest = digests_[static_cast<std::size_t>(source.pattern_index)];
    std::string text = support::to_hex(*digest);
    switch (strategy_.mode) {
      case IntensityOutputMode::NATIVE:
        text += "|frame";
        break;
      case IntensityOutputMode::SPATIAL_HALFTONE:
        text += "|halftone/" + std::string(to_value(strategy_.halftone_algorithm));
        break;
      case IntensityOutputMode::TEMPORAL_PWM:
        text += support::format("|pwm/%d/%s/%d", strategy_.pwm_slots,
                                std::string(to_value(strategy_.pwm_strategy)), source.pwm_slot);
        break;
    }
    return text + support::format("|depth %d|invert %d", item.bit_depth, item.invert ? 1 : 0);
  }

  bool has_digest(std::int64_t pattern) const {
    return cache_ && digests_[static_cast<std::size_t>(pattern)].has_value();
  }

  std::string rendered_text(std::int64_t pattern) const {
    return support::to_hex(*digests_[static_cast<std::size_t>(pattern)]) + "|rendered";
  }

  // A pattern rendered without failure before, under the same digest, renders without failure.
  bool known_to_render(std::int64_t pattern) const {
    return rendered_[static_cast<std::size_t>(pattern)] ||
           (has_digest(pattern) && cache_->remembered_key_for_inputs(rendered_text(pattern)));
  }

  void render(Lane& lane, std::int64_t pattern) {
    if (lane.frame_of == pattern) return;
    lane.frame_of = lane.levels_of = lane.derived_of = -1;
    patterns_[static_cast<std::size_t>(pattern)]->render_intensity_into(
        lane.frame, std::nullopt, options_.output_orientation);
    lane.frame_of = pattern;
    if (!rendered_[static_cast<std::size_t>(pattern)].exchange(true) && has_digest(pattern))
      cache_->remember_key_for_inputs(rendered_text(pattern), "rendered");
  }

  // The pixels of prepared image `index`, as preparing the strategy gives them.
  const support::Image& prepared(Lane& lane, std::int64_t index) {
    const PreparedImageSource& source = intensity_.sources[static_cast<std::size_t>(index)];
    render(lane, source.pattern_index);
    if (strategy_.mode == IntensityOutputMode::NATIVE) return lane.frame;
    if (lane.derived_of == index) return lane.derived;
    lane.derived_of = -1;
    if (strategy_.mode == IntensityOutputMode::SPATIAL_HALFTONE) {
      spatial_halftone_into(lane.frame, strategy_.halftone_algorithm, lane.derived);
    } else {
      if (lane.levels_of != source.pattern_index) {
        temporal_pwm_levels_into(lane.frame, strategy_.pwm_slots, lane.levels);
        lane.levels_of = source.pattern_index;
      }
      temporal_pwm_frame_into(lane.levels, ranks_[static_cast<std::size_t>(source.pwm_slot)],
                              lane.derived);
    }
    lane.derived_of = index;
    return lane.derived;
  }

  // Composite `c`: its key, and its encoding unless the cache holds it (always its encoding when
  // `must_encode`).
  void build(int c, Lane& lane, bool must_encode = false) {
    const auto [first, last] = members_[static_cast<std::size_t>(c)];
    std::vector<std::optional<std::string>> keys(last - first);
    bool all_known = cache_ != nullptr;
    for (std::size_t i = first; i < last && cache_; ++i) {
      const auto& item = packing_.items[i];
      const std::int64_t pattern =
          intensity_.sources[static_cast<std::size_t>(item.image_index)].pattern_index;
      if (has_digest(pattern))
        keys[i - first] = cache_->remembered_key_for_inputs(inputs_text(item));
      all_known = all_known && keys[i - first].has_value();
    }
    Composite& composite = composites_[static_cast<std::size_t>(c)];
    const auto composite_key = [&] {
      std::vector<std::string> logical;
      for (auto& key : keys) logical.push_back(*key);
      return _composite_cache_key(logical, DMD_WIDTH, DMD_HEIGHT, packing_.compression_mode);
    };
    if (all_known) {
      composite.key = composite_key();
      if (!must_encode && cache_->contains(composite.key)) return;
    }
    if (!lane.builder) lane.builder.emplace(DMD_WIDTH, DMD_HEIGHT);
    for (std::size_t i = first; i < last; ++i) {
      const auto& item = packing_.items[i];
      const support::Image& pixels = prepared(lane, item.image_index);
      auto& key = keys[i - first];
      if (!key) {
        key = pattern_cache_key_gray({pixels.data(), pixels.size_bytes()}, pixels.width(),
                                     pixels.height(), item.bit_depth, item.invert);
        const std::int64_t pattern =
            intensity_.sources[static_cast<std::size_t>(item.image_index)].pattern_index;
        if (has_digest(pattern)) cache_->remember_key_for_inputs(inputs_text(item), *key);
      }
      lane.builder->place(pixels.data(), item.bit_depth, item.invert, item.location.bit_position);
    }
    composite.key = composite_key();
    if (!must_encode && cache_ && cache_->contains(composite.key)) {
      lane.builder->clear();
      return;
    }
    composite.encoded = lane.builder->encode(packing_.compression_mode);
  }

  // Every composite, and every pattern no composite uses (a run renders those too, so that a
  // pattern that cannot be rendered fails the run wherever it is), side by side.
  void build_side_by_side() {
    composites_.resize(static_cast<std::size_t>(packing_.composite_count));
    members_.assign(composites_.size(), {0, 0});
    std::vector<bool> used(patterns_.size(), false);
    for (std::size_t i = 0; i < packing_.items.size(); ++i) {
      const auto& item = packing_.items[i];
      auto& range = members_[static_cast<std::size_t>(item.location.image_index)];
      if (range.second == 0) range.first = i;
      range.second = i + 1;
      used[static_cast<std::size_t>(
          intensity_.sources[static_cast<std::size_t>(item.image_index)].pattern_index)] = true;
    }
    std::vector<std::int64_t> unused;
    for (std::size_t p = 0; p < patterns_.size(); ++p)
      if (!used[p] && !known_to_render(static_cast<std::int64_t>(p)))
        unused.push_back(static_cast<std::int64_t>(p));

    const int tasks = packing_.composite_count + static_cast<int>(unused.size());
    support::WorkerPool& pool = support::WorkerPool::shared();
    const int lanes = std::min({pool.workers(), usable_cores(), kCompileLanes, tasks});
    std::vector<Lane> lane_buffers(static_cast<std::size_t>(lanes));
    std::atomic<int> next{0};
    std::mutex failure_mutex;  // guards failure_
    pool.run(lanes, [&](int lane_index, int) {
      Lane& lane = lane_buffers[static_cast<std::size_t>(lane_index)];
      for (int task; (task = next.fetch_add(1)) < tasks;) {
        try {
          if (task < packing_.composite_count)
            build(task, lane);
          else
            render(lane, unused[static_cast<std::size_t>(task - packing_.composite_count)]);
        } catch (...) {
          next = tasks;  // the other lanes stop after their current task
          std::lock_guard lock(failure_mutex);
          if (!failure_) failure_ = std::current_exception();
          return;
        }
      }
    });
  }

  // Renders every pattern not known to render, in list order, so that the first one that fails
  // raises its own error.
  void render_in_order() {
    Lane lane;
    for (std::size_t p = 0; p < patterns_.size(); ++p)
      if (!known_to_render(static_cast<std::int64_t>(p)))
        render(lane, static_cast<std::int64_t>(p));
  }

  const PatternSnapshot& patterns_;
  const std::vector<PatternLUTEntry>& rows_;
  const EditorRunOptions& options_;
  const IntensityOutputConfig strategy_;
  OTFEncodingCache* const cache_;
  IntensitySequencePlan intensity_;
  workflow::OTFSequencePlan packing_;
  std::vector<std::optional<support::Sha256Digest>> digests_;  // only with a cache
  std::vector<int> ranks_;
  std::vector<std::atomic<bool>> rendered_;  // rendered without failure in this compile
  std::vector<Composite> composites_;
  std::vector<std::pair<std::size_t, std::size_t>> members_;  // items [first, last) of each
  std::exception_ptr failure_;
};

}  // namespace

PatternSnapshot snapshot_patterns(const std::vector<pattern_model::PatternPtr>& patterns) {
  PatternSnapshot out;
  out.reserve(patterns.size());
  for (const auto& pattern : patterns)
    out.push_back(std::make_shared<const pattern_model::Pattern>(*pattern));
  return out;
}

PatternLUTEntry hold_frame_row(const PatternLUTEntry& row) {
  PatternLUTEntryFields fields = row.fields();
  fields.trigger_type = TriggerType::INTERNAL;
  fields.dark_time_us = 0;
  fields.clear_after_exposure = false;
  fields.disable_trigger2 = true;
  fields.capture_camera = false;
  fields.daq_marker.reset();
  return PatternLUTEntry(fields);
}

workflow::CompiledOTFSequence compile_editor_sequence(const PatternSnapshot& patterns,
                                                      const std::vector<PatternLUTEntry>& rows,
                                                      const EditorRunOptions& options) {
  return StreamingCompile(patterns, rows, options).run();
}

workflow::OTFRunResult _compile_and_run_editor_sequence(DLPC900& dmd,
                                                        const PatternSnapshot& patterns,
                                                        const std::vector<PatternLUTEntry>& rows,
                                                        const EditorRunOptions& options) {
  std::optional<support::Map> evidence;
  if (has_external_row(rows))
    evidence = bind_external_evidence(rows, options.repeat, options.trigger_input_1_delay_us);
  try {
    raise_if_cancelled(options.cancel_event, "OTF sequence compilation was cancelled.",
                       "compile_otf_sequence");
    const std::int64_t started_ns = options.software_started_ns.value_or(monotonic_ns());
    const std::int64_t encode_started_ns = monotonic_ns();

    const workflow::CompiledOTFSequence compiled = compile_editor_sequence(patterns, rows, options);
    const double encode_ms = elapsed_since_ms(encode_started_ns);
    raise_if_cancelled(options.cancel_event,
                       "OTF sequence compilation was cancelled before upload.",
                       "compile_otf_sequence");

    workflow::MultiFrameOptions run = run_options(options, encode_ms, started_ns);
    run.trigger_input_1 = trigger_input_for(rows, options.trigger_input_1_delay_us);
    run.trigger_write_accepted = options.trigger_write_accepted;
    workflow::OTFRunResult result = workflow::run_multi_frame_otf(dmd, compiled, run);
    if (evidence) release_external_evidence(*evidence);
    return result;
  } catch (...) {
    if (evidence) release_external_evidence(*evidence);
    throw;
  }
}

workflow::OTFRunResult _compile_and_hold_editor_frame(DLPC900& dmd, const PatternSnapshot& patterns,
                                                      const std::vector<PatternLUTEntry>& rows,
                                                      int frame_index,
                                                      const EditorRunOptions& options) {
  const std::int64_t started_ns = options.software_started_ns.value_or(monotonic_ns());
  const int row_count = static_cast<int>(rows.size());
  if (frame_index < 0 || frame_index >= row_count)
    throw ValueError(support::format("frame_index must be 0..%d, got %d",
                                     std::max(0, row_count - 1), frame_index));
  raise_if_cancelled(options.cancel_event, "OTF software-step compilation was cancelled.",
                     "compile_otf_hold_frame");
  const PatternLUTEntry& chosen = rows[static_cast<std::size_t>(frame_index)];
  if (chosen.pattern_index < 0 ||
      chosen.pattern_index >= static_cast<std::int64_t>(patterns.size()))
    throw ValueError(
        support::format("software-step frame references missing pattern %d; only %d patterns exist",
                        chosen.pattern_index, static_cast<std::int64_t>(patterns.size())));

  const std::int64_t encode_started_ns = monotonic_ns();
  const auto frame = std::make_shared<const support::Image>(
      patterns[static_cast<std::size_t>(chosen.pattern_index)]->to_intensity_image(
          std::nullopt, options.output_orientation));
  PatternLUTEntryFields fields = hold_frame_row(chosen).fields();
  fields.pattern_index = 0;
  const std::vector<PatternLUTEntry> held{PatternLUTEntry(fields)};
  const PreparedIntensitySequence prepared =
      prepare_intensity_sequence({frame}, held, options.strategy.value_or(IntensityOutputConfig{}),
                                 minimum_1bit_us(options.block_load));
  const workflow::CompiledOTFSequence compiled = workflow::compile_otf_sequence(
      prepared.images, prepared.entries, true,
      {.block_load = options.block_load, .encoding_cache = options.encoding_cache});
  const workflow::CompiledOTFSequence hold = workflow::make_hold_frame_sequence(
      compiled, 0, static_cast<int>(compiled.definitions.size()));
  const double encode_ms = elapsed_since_ms(encode_started_ns);
  raise_if_cancelled(options.cancel_event,
                     "OTF software-step compilation was cancelled before upload.",
                     "compile_otf_hold_frame");
  return workflow::run_multi_frame_otf(dmd, hold, run_options(options, encode_ms, started_ns));
}

}  // namespace dlpc900
