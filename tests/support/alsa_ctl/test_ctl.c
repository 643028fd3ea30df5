/*
 * A test ALSA control device: an external control plugin whose simple
 * mixer controls (names, ranges, channels, switches) come from its
 * configuration, with their values kept in a state file so that every open
 * of the device (alsa-lib opens and closes it again and again, also from
 * other processes such as amixer) sees the values written before.
 *
 *   ctl_type.morvane_test { lib "/abs/path/libmorvane_test_ctl.so" }
 *   ctl.!default {
 *     type morvane_test
 *     state "/abs/path/state"       # values, one element per line
 *     fail_open 0                   # 1: every open fails with ENODEV
 *     controls {
 *       0 { name "Master" min 0 max 255 volume 1 switch 1 channels 2 capture 0 init 0 }
 *     }
 *   }
 *
 * Each control becomes the elements "<name> Playback Volume" (integer) and
 * "<name> Playback Switch" (boolean), or their Capture forms; alsa-lib's
 * simple mixer joins them into one simple control "<name>".
 */
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Bounds the elements across all controls together. Each control adds up to two elements (volume
   and switch), so at most 16 controls with both fit; add_elem returns -ENOMEM beyond that. */
#define MAX_ELEMS 32
#define MAX_CHANNELS 8

/* One element. Only the first `channels` entries of values are used, and a switch always has min 0
   and max 1. */
struct elem {
  char name[64];
  int is_switch;
  long min, max;
  int channels;
  long values[MAX_CHANNELS];
};

/* The state of one open. It is allocated by the open function and freed by dev_close. The key
   alsa-lib passes to each callback is an index into elems, and count is how many are in use. */
struct device {
  snd_ctl_ext_t ext;
  char state[512];
  int count;
  struct elem elems[MAX_ELEMS];
};

/* Writes every value to a sibling ".tmp" file, one line per element with channels separated by
   spaces (for example "40 40"), then renames it over the state file. A reader in another process
   therefore sees a whole file. If the temporary file cannot be opened, the write is dropped
   without an error. */
static void save_state(struct device* dev) {
  char tmp[600];
  snprintf(tmp, sizeof tmp, "%s.tmp", dev->state);
  FILE* f = fopen(tmp, "w");
  if (!f) return;
  for (int i = 0; i < dev->count; ++i) {
    for (int c = 0; c < dev->elems[i].channels; ++c) fprintf(f, "%s%ld", c ? " " : "", dev->elems[i].values[c]);
    fputc('\n', f);
  }
  fclose(f);
  rename(tmp, dev->state);
}

/* Reads values back in element order. A missing file keeps the current values. A short or
   malformed file stops at the first unreadable number, leaving that value and all later ones
   unchanged. Values are not checked against min or max. */
static void load_state(struct device* dev) {
  FILE* f = fopen(dev->state, "r");
  if (!f) return;
  for (int i = 0; i < dev->count; ++i) {
    for (int c = 0; c < dev->elems[i].channels; ++c) {
      long v;
      if (fscanf(f, "%ld", &v) != 1) goto done;
      dev->elems[i].values[c] = v;
    }
  }
done:
  fclose(f);
}

/* private_data is the device struct itself, so this frees the whole open. */
static void dev_close(snd_ctl_ext_t* ext) { free(ext->private_data); }

static int dev_elem_count(snd_ctl_ext_t* ext) { return ((struct device*)ext->private_data)->count; }

static int dev_elem_list(snd_ctl_ext_t* ext, unsigned int offset, snd_ctl_elem_id_t* id) {
  struct device* dev = ext->private_data;
  if (offset >= (unsigned)dev->count) return -EINVAL;
  snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
  snd_ctl_elem_id_set_name(id, dev->elems[offset].name);
  return 0;
}

/* A numid from 1 to count is mapped to index numid - 1. Any other id is matched by its full name,
   such as "Master Playback Volume". */
static snd_ctl_ext_key_t dev_find_elem(snd_ctl_ext_t* ext, const snd_ctl_elem_id_t* id) {
  struct device* dev = ext->private_data;
  const unsigned numid = snd_ctl_elem_id_get_numid(id);
  if (numid > 0 && numid <= (unsigned)dev->count) return numid - 1;
  const char* name = snd_ctl_elem_id_get_name(id);
  for (int i = 0; i < dev->count; ++i) {
    if (strcmp(name, dev->elems[i].name) == 0) return (snd_ctl_ext_key_t)i;
  }
  return SND_CTL_EXT_KEY_NOT_FOUND;
}

/* Every element is read-write with one value per channel, and switches are reported as boolean. */
static int dev_get_attribute(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, int* type, unsigned int* acc,
                             unsigned int* count) {
  struct device* dev = ext->private_data;
  if (key >= (snd_ctl_ext_key_t)dev->count) return -EINVAL;
  *type = dev->elems[key].is_switch ? SND_CTL_ELEM_TYPE_BOOLEAN : SND_CTL_ELEM_TYPE_INTEGER;
  *acc = SND_CTL_EXT_ACCESS_READWRITE;
  *count = (unsigned)dev->elems[key].channels;
  return 0;
}

static int dev_get_integer_info(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* imin, long* imax, long* istep) {
  struct device* dev = ext->private_data;
  if (key >= (snd_ctl_ext_key_t)dev->count) return -EINVAL;
  *imin = dev->elems[key].min;
  *imax = dev->elems[key].max;
  *istep = 1;
  return 0;
}

/* Reloads before answering, so a value written by another open or another process, such as amixer,
   is seen. */
static int dev_read_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
  struct device* dev = ext->private_data;
  if (key >= (snd_ctl_ext_key_t)dev->count) return -EINVAL;
  load_state(dev);
  for (int c = 0; c < dev->elems[key].channels; ++c) value[c] = dev->elems[key].values[c];
  return 0;
}

/* Reloads first because the whole state is saved afterwards, and stale copies of other elements
   would otherwise overwrite newer values. Returns 1 when any channel changed and 0 otherwise. */
static int dev_write_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
  struct device* dev = ext->private_data;
  if (key >= (snd_ctl_ext_key_t)dev->count) return -EINVAL;
  load_state(dev);
  int changed = 0;
  for (int c = 0; c < dev->elems[key].channels; ++c) {
    if (dev->elems[key].values[c] != value[c]) changed = 1;
    dev->elems[key].values[c] = value[c];
  }
  save_state(dev);
  return changed;
}

/* Never reports events: poll_fd is -1, and -EAGAIN says that none is pending. */
static int dev_read_event(snd_ctl_ext_t* ext, snd_ctl_elem_id_t* id, unsigned int* event_mask) {
  (void)ext;
  (void)id;
  (void)event_mask;
  return -EAGAIN;
}

static const snd_ctl_ext_callback_t callbacks = {
    .close = dev_close,
    .elem_count = dev_elem_count,
    .elem_list = dev_elem_list,
    .find_elem = dev_find_elem,
    .get_attribute = dev_get_attribute,
    .get_integer_info = dev_get_integer_info,
    .read_integer = dev_read_integer,
    .write_integer = dev_write_integer,
    .read_event = dev_read_event,
};

static long get_long(snd_config_t* node, const char* key, long fallback) {
  snd_config_t* n;
  long v;
  if (snd_config_search(node, key, &n) < 0) return fallback;
  if (snd_config_get_integer(n, &v) < 0) return fallback;
  return v;
}

/* For example, "Master" with "Playback Volume" gives "Master Playback Volume", cut at 63
   characters. Switch values start at 1 whatever init is. */
static int add_elem(struct device* dev, const char* name, const char* suffix, int is_switch, long min, long max,
                    int channels, long init) {
  if (dev->count >= MAX_ELEMS) return -ENOMEM;
  struct elem* e = &dev->elems[dev->count++];
  snprintf(e->name, sizeof e->name, "%s %s", name, suffix);
  e->is_switch = is_switch;
  e->min = is_switch ? 0 : min;
  e->max = is_switch ? 1 : max;
  e->channels = channels;
  for (int c = 0; c < channels; ++c) e->values[c] = is_switch ? 1 : init;
  return 0;
}

/* The open function. Apart from comment, type and hint, any field not listed in the plugin's
   header comment fails the open with -EINVAL. */
SND_CTL_PLUGIN_DEFINE_FUNC(morvane_test) {
  (void)root;
  snd_config_iterator_t i, next;
  snd_config_t* controls = NULL;
  const char* state = NULL;
  long fail_open = 0;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "state") == 0) {
      if (snd_config_get_string(n, &state) < 0) return -EINVAL;
    } else if (strcmp(id, "fail_open") == 0) {
      if (snd_config_get_integer(n, &fail_open) < 0) return -EINVAL;
    } else if (strcmp(id, "controls") == 0) {
      controls = n;
    } else {
      SNDERR("Unknown field %s", id);
      return -EINVAL;
    }
  }
  /* Checked only after every field has been read, so an unknown field still gives -EINVAL rather
     than -ENODEV. */
  if (fail_open) return -ENODEV;
  if (!state) {
    SNDERR("state is required");
    return -EINVAL;
  }

  struct device* dev = calloc(1, sizeof *dev);
  if (!dev) return -ENOMEM;
  snprintf(dev->state, sizeof dev->state, "%s", state);
  if (controls) {
    snd_config_for_each(i, next, controls) {
      snd_config_t* c = snd_config_iterator_entry(i);
      snd_config_t* name_node;
      const char* name;
      if (snd_config_search(c, "name", &name_node) < 0 || snd_config_get_string(name_node, &name) < 0) {
        free(dev);
        return -EINVAL;
      }
      const long min = get_long(c, "min", 0);
      const long max = get_long(c, "max", 255);
      /* init defaults to min. A channel count outside 1..MAX_CHANNELS fails the open before this
         control adds any element. */
      const int channels = (int)get_long(c, "channels", 2);
      const int capture = (int)get_long(c, "capture", 0);
      const long init = get_long(c, "init", min);
      if (channels < 1 || channels > MAX_CHANNELS) {
        free(dev);
        return -EINVAL;
      }
      int err = 0;
      if (get_long(c, "volume", 1))
        err = add_elem(dev, name, capture ? "Capture Volume" : "Playback Volume", 0, min, max, channels, init);
      if (!err && get_long(c, "switch", 1))
        err = add_elem(dev, name, capture ? "Capture Switch" : "Playback Switch", 1, 0, 1, channels, 1);
      if (err) {
        free(dev);
        return err;
      }
    }
  }
  /* Values saved by earlier opens replace the init values just set; with no state file yet, the
     init values stand. */
  load_state(dev);

  dev->ext.version = SND_CTL_EXT_VERSION;
  dev->ext.card_idx = 0;
  strcpy(dev->ext.id, "MorvaneTest");
  strcpy(dev->ext.driver, "morvane-test");
  strcpy(dev->ext.name, "Morvane test mixer");
  strcpy(dev->ext.longname, "Morvane test control device");
  strcpy(dev->ext.mixername, "Morvane test mixer");
  dev->ext.poll_fd = -1;
  dev->ext.callback = &callbacks;
  dev->ext.private_data = dev;
  /* On success dev belongs to the handle returned through handlep and is freed by dev_close; on
     failure it is freed here. */
  const int err = snd_ctl_ext_create(&dev->ext, name, mode);
  if (err < 0) {
    free(dev);
    return err;
  }
  *handlep = dev->ext.handle;
  return 0;
}

SND_CTL_PLUGIN_SYMBOL(morvane_test);
