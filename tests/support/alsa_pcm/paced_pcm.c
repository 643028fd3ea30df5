/*
 * A paced test playback device: an external I/O plugin whose hardware
 * pointer advances with CLOCK_MONOTONIC, as a sound card's would, so that
 * programs see real back-pressure, a real delay and real playback instants
 * on a machine without a sound card.
 *
 *   pcm_type.morvane_paced { lib "/abs/path/libmorvane_test_pcm.so" }
 *   pcm.!default {
 *     type morvane_paced
 *     rate_min 8000  rate_max 192000   # accepted rates (or: rates "44100 48000")
 *     channels_min 1 channels_max 8    # accepted channel counts
 *     format "FLOAT_LE S16_LE"         # accepted sample formats, ALSA names (this is the default)
 *     ppm 0                            # device clock error: +200 runs fast
 *     latency_frames 0                 # added to the delay it reports
 *     record "/abs/frames.bin"         # consumed frames with their instants (optional)
 *     events "/abs/events.txt"         # open / params / start / xrun / close lines (optional)
 *     xrun_at_frame -1                 # >= 0: one underrun once this many frames are consumed
 *     stall_at_frame -1                # >= 0: the pointer stops there for good
 *     vanish_at_frame -1               # >= 0: the device disappears there (ENODEV)
 *     start_error 0                    # > 0: every start fails with this errno
 *     refuse_at_frame -1               # >= 0: there the pointer stops and every write fails with EAGAIN
 *     suspend_at_frame -1              # >= 0: the device is suspended there (once)
 *     hint { show on description "Paced test device" }
 *   }
 *
 * Pacing: from the start of a run, frame k is consumed at
 *   start_ns + k * 1e9 / (rate * (1 + ppm / 1e6)).
 * The pointer is computed from the clock on every call; a timerfd that
 * ticks once per period only wakes poll(). The delay reported is the
 * frames written and not yet consumed, plus latency_frames.
 *
 * The record file is a sequence of blocks, appended as frames are
 * consumed: a header (struct record_block) and `frames` x `channels`
 * samples of `sample_bytes` bytes each, exactly as the program wrote them,
 * in the format named in the header (ALSA's name, e.g. "S24_3LE"). The
 * instant of frame i of a block is first_ns + i * ns_per_frame
 * (CLOCK_MONOTONIC nanoseconds). Frames written but not consumed when the
 * stream stops are not recorded.
 *
 * Faults last as they do on a sound card: an underrun (from writing too
 * late or injected) makes every later call fail with EPIPE, and poll show
 * POLLERR, until the next prepare; a vanished device fails every call with
 * ENODEV for good, prepare included. A fault is found by whichever call
 * comes first, also one whose error alsa-lib does not pass on (the delay
 * query inside a status read), so the next call must still see it.
 *
 * A suspended device fails writes with ESTRPIPE and shows POLLERR until
 * it is resumed (it then plays on from where it stopped) or prepared.
 *
 * Event lines (CLOCK_MONOTONIC nanoseconds): "open <ns>", "params <ns>
 * <rate> <channels>", "start <ns>", "xrun <ns>", "stall <ns>",
 * "vanish <ns>", "suspend <ns>", "resume <ns>", "close <ns>".
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define RECORD_MAGIC 0x3250564dU /* "MVP2" */
#define MAX_FORMATS 16

struct record_block {
  uint32_t magic;
  uint32_t channels;
  uint32_t rate;
  uint32_t frames;
  int64_t open_ns;      /* identifies the open the frames belong to */
  double first_ns;      /* instant the block's first frame was consumed */
  double ns_per_frame;  /* spacing of the consumption instants */
  uint32_t sample_bytes; /* bytes of one sample as written */
  char format[20];      /* ALSA's name of the samples' format, NUL-padded */
};

struct paced {
  snd_pcm_ioplug_t io;
  int timer_fd;
  double ppm;
  long latency_frames;
  long long xrun_at, stall_at, vanish_at, refuse_at, suspend_at;
  int xrun_done;
  int xrun;        /* an underrun since the last prepare */
  int vanished;
  int start_error; /* errno every start fails with; 0: none */
  int refusing;    /* writes fail with EAGAIN (refuse_at reached) */
  int suspend_done;
  int suspended;
  int stopping;    /* a stop or close is bringing the pointer up to date: no underrun */
  int events_fd;
  FILE* record;
  /* Recorded blocks are kept in memory and written when the stream stops
   * or closes, so that no file write ever delays the program's audio thread. */
  char* pending;
  size_t pending_len, pending_cap;
  int64_t open_ns;

  /* The current run (from one prepare to the next). */
  int running;
  int64_t start_ns;
  uint64_t written;       /* frames handed to transfer since prepare */
  uint64_t consumed;      /* frames consumed since start */
  uint64_t total_consumed_before; /* frames consumed in earlier runs of this open */
  uint64_t avail_min;
  unsigned char* ring;    /* copy of the written frames, buffer_size frames */
  uint64_t ring_frames;
  size_t sample_bytes;    /* bytes of one sample in the opened format */
};

static int64_t mono_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static double eff_rate(const struct paced* p) { return (double)p->io.rate * (1.0 + p->ppm * 1e-6); }

static void event_line(struct paced* p, const char* what, const char* extra) {
  if (p->events_fd < 0) return;
  char line[160];
  int n = snprintf(line, sizeof line, "%s %lld%s%s\n", what, (long long)mono_ns(), extra ? " " : "", extra ? extra : "");
  if (n > 0) (void)!write(p->events_fd, line, (size_t)n);
}

/* Appends frames [from, to) of the current run to the record file. */
static void record_frames(struct paced* p, uint64_t from, uint64_t to) {
  if (!p->record || to <= from || !p->ring) return;
  const double step = 1e9 / eff_rate(p);
  const unsigned ch = p->io.channels;
  const size_t frame_bytes = p->sample_bytes * ch;
  while (from < to) {
    uint64_t pos = from % p->ring_frames;
    uint64_t n = to - from;
    if (n > p->ring_frames - pos) n = p->ring_frames - pos;
    struct record_block b = {RECORD_MAGIC, ch, p->io.rate, (uint32_t)n, p->open_ns,
                             (double)p->start_ns + (double)from * step, step, (uint32_t)p->sample_bytes, {0}};
    const char* format = snd_pcm_format_name(p->io.format);
    if (format) strncpy(b.format, format, sizeof b.format - 1);
    const size_t bytes = sizeof b + frame_bytes * n;
    if (p->pending_len + bytes > p->pending_cap) {
      size_t cap = p->pending_cap ? p->pending_cap : (1u << 20);
      while (cap < p->pending_len + bytes) cap *= 2;
      char* grown = realloc(p->pending, cap);
      if (!grown) return;
      p->pending = grown;
      p->pending_cap = cap;
    }
    memcpy(p->pending + p->pending_len, &b, sizeof b);
    memcpy(p->pending + p->pending_len + sizeof b, p->ring + pos * frame_bytes, frame_bytes * n);
    p->pending_len += bytes;
    from += n;
  }
}

static void flush_record(struct paced* p) {
  if (!p->record) return;
  if (p->pending_len) fwrite(p->pending, 1, p->pending_len, p->record);
  p->pending_len = 0;
  fflush(p->record);
}

/* Brings `consumed` up to the clock and applies the injected faults.
 * Returns 0, or a negative error for an underrun or a vanished device. */
static int advance(struct paced* p) {
  if (p->vanished) return -ENODEV;
  if (p->xrun) return -EPIPE;
  if (!p->running) return 0;
  const int64_t now = mono_ns();
  double exact = (double)(now - p->start_ns) * eff_rate(p) / 1e9;
  uint64_t target = exact > 0 ? (uint64_t)exact : 0;
  int err = 0;
  const long long before = (long long)p->total_consumed_before;
  if (p->stall_at >= 0 && (long long)target + before >= p->stall_at) {
    long long cap = p->stall_at - before;
    target = cap > 0 ? (uint64_t)cap : 0;
  }
  if (p->refuse_at >= 0 && (long long)target + before >= p->refuse_at) {
    long long cap = p->refuse_at - before;
    target = cap > 0 ? (uint64_t)cap : 0;
    p->refusing = 1;
  }
  int suspend = 0;
  if (!p->suspend_done && p->suspend_at >= 0 && (long long)target + before >= p->suspend_at) {
    long long cap = p->suspend_at - before;
    target = cap > 0 ? (uint64_t)cap : 0;
    suspend = 1;
  }
  if (p->vanish_at >= 0 && (long long)target + before >= p->vanish_at) {
    long long cap = p->vanish_at - before;
    target = cap > 0 ? (uint64_t)cap : 0;
    err = -ENODEV;
  }
  if (!err && !p->xrun_done && p->xrun_at >= 0 && (long long)target + before >= p->xrun_at) {
    long long cap = p->xrun_at - before;
    target = cap > 0 ? (uint64_t)cap : 0;
    err = -EPIPE;
  }
  if (target > p->written) {
    if (p->io.state == SND_PCM_STATE_DRAINING || p->stopping) {
      target = p->written;
    } else {
      target = p->written;
      if (!err) err = -EPIPE;
    }
  }
  if (target > p->consumed) {
    record_frames(p, p->consumed, target);
    p->consumed = target;
  }
  if (suspend && !err) {
    /* No error: the pointer stays valid while suspended, as alsa-lib would
     * otherwise take the device for underrun. */
    p->suspend_done = 1;
    p->suspended = 1;
    p->running = 0;
    snd_pcm_ioplug_set_state(&p->io, SND_PCM_STATE_SUSPENDED);
    event_line(p, "suspend", NULL);
  }
  if (err == -ENODEV) {
    p->vanished = 1;
    p->running = 0;
    event_line(p, "vanish", NULL);
  } else if (err == -EPIPE) {
    if (!p->xrun_done && p->xrun_at >= 0 && (long long)p->consumed + before >= p->xrun_at) p->xrun_done = 1;
    p->xrun = 1;
    p->running = 0;
    event_line(p, "xrun", NULL);
  }
  return err;
}

static snd_pcm_sframes_t paced_pointer(snd_pcm_ioplug_t* io) {
  struct paced* p = io->private_data;
  int err = advance(p);
  if (err < 0) return err;
  return (snd_pcm_sframes_t)(p->consumed % io->buffer_size);
}

static snd_pcm_sframes_t paced_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  struct paced* p = io->private_data;
  if (p->vanished) return -ENODEV;
  if (p->xrun) return -EPIPE;
  if (p->suspended) return -ESTRPIPE;
  if (p->refusing) return -EAGAIN;
  if (!p->ring) return -EBADFD;
  const unsigned ch = io->channels;
  const size_t width = p->sample_bytes;
  /* The samples' bytes as written, whatever the format. */
  for (snd_pcm_uframes_t f = 0; f < size; ++f) {
    unsigned char* dst = p->ring + ((p->written + f) % p->ring_frames) * ch * width;
    for (unsigned c = 0; c < ch; ++c) {
      const snd_pcm_channel_area_t* a = &areas[c];
      const char* base = (const char*)a->addr + (a->first + a->step * (offset + f)) / 8;
      memcpy(dst + c * width, base, width);
    }
  }
  p->written += size;
  return (snd_pcm_sframes_t)size;
}

static int arm_timer(struct paced* p, int64_t first_ns) {
  const double period_ns = (double)p->io.period_size * 1e9 / eff_rate(p);
  struct itimerspec its;
  const int64_t interval = (int64_t)period_ns;
  its.it_interval.tv_sec = interval / 1000000000LL;
  its.it_interval.tv_nsec = interval % 1000000000LL;
  its.it_value.tv_sec = first_ns / 1000000000LL;
  its.it_value.tv_nsec = first_ns % 1000000000LL;
  return timerfd_settime(p->timer_fd, TFD_TIMER_ABSTIME, &its, NULL) < 0 ? -errno : 0;
}

static int paced_start(snd_pcm_ioplug_t* io) {
  struct paced* p = io->private_data;
  if (p->vanished) return -ENODEV;
  if (p->start_error > 0) return -p->start_error;
  p->start_ns = mono_ns();
  p->consumed = 0;
  p->running = 1;
  event_line(p, "start", NULL);
  /* A little after each period boundary, so the period is whole when poll wakes. */
  const double period_ns = (double)io->period_size * 1e9 / eff_rate(p);
  return arm_timer(p, p->start_ns + (int64_t)period_ns + 20000);
}

/* A stop (drop) ends the run where the clock is: the frames written are
 * taken as consumed up to then, and running dry meanwhile is no underrun,
 * as a sound card stopped by the program reports none. */
static int paced_stop(snd_pcm_ioplug_t* io) {
  struct paced* p = io->private_data;
  p->stopping = 1;
  if (p->running) (void)advance(p);
  p->stopping = 0;
  p->running = 0;
  flush_record(p);
  /* Keep ticking so that a poll() on a stopped device still returns. */
  return arm_timer(p, mono_ns() + 1000000);
}

static int paced_prepare(snd_pcm_ioplug_t* io) {
  struct paced* p = io->private_data;
  if (p->vanished) return -ENODEV;
  p->total_consumed_before += p->consumed;
  p->running = 0;
  p->xrun = 0;
  p->suspended = 0;
  p->written = 0;
  p->consumed = 0;
  return arm_timer(p, mono_ns() + 1000000);
}

static int paced_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) {
  (void)params;
  struct paced* p = io->private_data;
  free(p->ring);
  p->ring = NULL;
  const int width = snd_pcm_format_physical_width(io->format);
  if (width <= 0 || width % 8 != 0) return -EINVAL;
  p->sample_bytes = (size_t)width / 8;
  p->ring_frames = io->buffer_size;
  p->ring = calloc(io->buffer_size * io->channels, p->sample_bytes);
  if (!p->ring) return -ENOMEM;
  char extra[64];
  snprintf(extra, sizeof extra, "%u %u", io->rate, io->channels);
  event_line(p, "params", extra);
  return 0;
}

static int paced_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  struct paced* p = io->private_data;
  snd_pcm_uframes_t avail_min = 1;
  snd_pcm_sw_params_get_avail_min(params, &avail_min);
  p->avail_min = avail_min ? avail_min : 1;
  return 0;
}

static int paced_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  struct paced* p = io->private_data;
  if (nfds >= 1 && (pfd[0].revents & POLLIN)) {
    uint64_t ticks;
    (void)!read(p->timer_fd, &ticks, sizeof ticks);
  }
  *revents = 0;
  if (p->vanished) {
    *revents = POLLERR | POLLHUP;
    return 0;
  }
  int err = advance(p);
  if (err < 0 || p->suspended || io->state == SND_PCM_STATE_XRUN) {
    *revents = POLLERR;
    return 0;
  }
  const uint64_t queued = p->written - p->consumed;
  const uint64_t avail = io->buffer_size > queued ? io->buffer_size - queued : 0;
  if (avail >= p->avail_min) *revents = POLLOUT;
  return 0;
}

/* The frames between the next frame to be written and the one being
 * consumed now, rounded to the nearest whole frame (the pointer itself only
 * counts frames whose instant has passed). */
static int paced_delay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delayp) {
  struct paced* p = io->private_data;
  int err = advance(p);
  if (err < 0) return err;
  double queued = (double)(p->written - p->consumed);
  if (p->running) {
    const double exact = (double)(mono_ns() - p->start_ns) * eff_rate(p) / 1e9;
    queued = (double)p->written - exact;
    if (queued < 0) queued = 0;
  }
  *delayp = (snd_pcm_sframes_t)llround(queued) + p->latency_frames;
  return 0;
}

/* Back from a suspend: the pointer goes on from where it stopped. (alsa-lib
 * passes no error of this callback on: snd_pcm_resume always succeeds.) */
static int paced_resume(snd_pcm_ioplug_t* io) {
  struct paced* p = io->private_data;
  if (p->vanished || !p->suspended) return 0;
  p->suspended = 0;
  p->running = 1;
  p->start_ns = mono_ns() - (int64_t)((double)p->consumed * 1e9 / eff_rate(p));
  snd_pcm_ioplug_set_state(io, SND_PCM_STATE_RUNNING);
  event_line(p, "resume", NULL);
  return 0;
}

static int paced_close(snd_pcm_ioplug_t* io) {
  struct paced* p = io->private_data;
  p->stopping = 1;
  if (p->running) (void)advance(p);
  flush_record(p);
  event_line(p, "close", NULL);
  if (p->record) fclose(p->record);
  free(p->pending);
  if (p->events_fd >= 0) close(p->events_fd);
  close(p->timer_fd);
  free(p->ring);
  free(p);
  return 0;
}

static const snd_pcm_ioplug_callback_t paced_callbacks = {
    .start = paced_start,
    .stop = paced_stop,
    .pointer = paced_pointer,
    .transfer = paced_transfer,
    .close = paced_close,
    .hw_params = paced_hw_params,
    .sw_params = paced_sw_params,
    .prepare = paced_prepare,
    .poll_revents = paced_poll_revents,
    .delay = paced_delay,
    .resume = paced_resume,
};

static int get_long(snd_config_t* n, long* out) {
  double d;
  if (snd_config_get_integer(n, out) == 0) return 0;
  if (snd_config_get_ireal(n, &d) == 0) {
    *out = (long)d;
    return 0;
  }
  const char* s;
  if (snd_config_get_string(n, &s) == 0) {
    char* end;
    *out = strtol(s, &end, 10);
    return *end ? -EINVAL : 0;
  }
  return -EINVAL;
}

SND_PCM_PLUGIN_DEFINE_FUNC(morvane_paced) {
  (void)root;
  long rate_min = 8000, rate_max = 192000, ch_min = 1, ch_max = 8, latency = 0;
  long long xrun_at = -1, stall_at = -1, vanish_at = -1;
  long start_error = 0;
  long long refuse_at = -1, suspend_at = -1;
  double ppm = 0.0;
  const char* record = NULL;
  const char* events = NULL;
  const char* rates = NULL;
  const char* formats = NULL;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    long v = 0;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
    if (!strcmp(id, "record")) {
      snd_config_get_string(n, &record);
    } else if (!strcmp(id, "events")) {
      snd_config_get_string(n, &events);
    } else if (!strcmp(id, "rates")) {
      snd_config_get_string(n, &rates);
    } else if (!strcmp(id, "format")) {
      snd_config_get_string(n, &formats);
    } else if (!strcmp(id, "ppm")) {
      const char* s;
      if (snd_config_get_ireal(n, &ppm) < 0 && snd_config_get_string(n, &s) == 0) ppm = strtod(s, NULL);
    } else if (get_long(n, &v) == 0) {
      if (!strcmp(id, "rate_min")) rate_min = v;
      else if (!strcmp(id, "rate_max")) rate_max = v;
      else if (!strcmp(id, "channels_min")) ch_min = v;
      else if (!strcmp(id, "channels_max")) ch_max = v;
      else if (!strcmp(id, "latency_frames")) latency = v;
      else if (!strcmp(id, "xrun_at_frame")) xrun_at = v;
      else if (!strcmp(id, "stall_at_frame")) stall_at = v;
      else if (!strcmp(id, "vanish_at_frame")) vanish_at = v;
      else if (!strcmp(id, "start_error")) start_error = v;
      else if (!strcmp(id, "refuse_at_frame")) refuse_at = v;
      else if (!strcmp(id, "suspend_at_frame")) suspend_at = v;
      else return -EINVAL;
    } else {
      return -EINVAL;
    }
  }
  if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;
  unsigned int format_list[MAX_FORMATS];
  unsigned int format_count = 0;
  if (formats) {
    /* ALSA's format names, separated by spaces or commas. */
    const char* s = formats;
    while (*s) {
      while (*s == ' ' || *s == ',') ++s;
      size_t len = strcspn(s, " ,");
      if (len == 0) break;
      char word[32];
      if (len >= sizeof word || format_count == MAX_FORMATS) return -EINVAL;
      memcpy(word, s, len);
      word[len] = 0;
      const snd_pcm_format_t f = snd_pcm_format_value(word);
      if (f == SND_PCM_FORMAT_UNKNOWN) return -EINVAL;
      format_list[format_count++] = (unsigned)f;
      s += len;
    }
    if (format_count == 0) return -EINVAL;
  } else {
    format_list[format_count++] = SND_PCM_FORMAT_FLOAT_LE;
    format_list[format_count++] = SND_PCM_FORMAT_S16_LE;
  }

  struct paced* p = calloc(1, sizeof *p);
  if (!p) return -ENOMEM;
  p->ppm = ppm;
  p->latency_frames = latency;
  p->xrun_at = xrun_at;
  p->stall_at = stall_at;
  p->vanish_at = vanish_at;
  p->start_error = (int)start_error;
  p->refuse_at = refuse_at;
  p->suspend_at = suspend_at;
  p->events_fd = events ? open(events, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  p->open_ns = mono_ns();
  event_line(p, "open", NULL);
  if (record) p->record = fopen(record, "ab");
  p->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (p->timer_fd < 0) {
    int err = -errno;
    if (p->record) fclose(p->record);
    if (p->events_fd >= 0) close(p->events_fd);
    free(p);
    return err;
  }
  p->avail_min = 1;

  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "Morvane paced test device";
  p->io.callback = &paced_callbacks;
  p->io.private_data = p;
  p->io.poll_fd = p->timer_fd;
  p->io.poll_events = POLLIN;
  p->io.mmap_rw = 0;
  int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) {
    /* ioplug_create failing leaves no PCM: free by hand. */
    if (p->record) fclose(p->record);
    if (p->events_fd >= 0) close(p->events_fd);
    close(p->timer_fd);
    free(p);
    return err;
  }
  static const unsigned int access_list[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access_list);
  snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, format_count, format_list);
  snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, (unsigned)ch_min, (unsigned)ch_max);
  if (rates) {
    unsigned int list[16];
    unsigned int count = 0;
    const char* s = rates;
    while (*s && count < 16) {
      char* end;
      unsigned long r = strtoul(s, &end, 10);
      if (end == s) break;
      list[count++] = (unsigned)r;
      s = end;
      while (*s == ' ' || *s == ',') ++s;
    }
    snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_RATE, count, list);
  } else {
    snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, (unsigned)rate_min, (unsigned)rate_max);
  }
  snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
  snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 64, 4 * 1024 * 1024);
  *pcmp = p->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(morvane_paced);
