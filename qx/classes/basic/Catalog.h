// Administrator messages: each has a catalogue set and number and a built-in
// English text, which a translated text from the catalogue "brix.cat" may
// replace.  Without a catalogue every message is its built-in text.
#ifndef QX_CLASSES_BASIC_CATALOG_H
#define QX_CLASSES_BASIC_CATALOG_H

#include <langinfo.h>
#include <nl_types.h>

// The open catalogue: null before InitPelixNLS, the host's invalid value
// when the open failed.  Written once at start, before other threads exist.
extern nl_catd CatHandle;

// Once at daemon start: the locale from the environment, the catalogue,
// line-buffered standard output and standard error.
void InitPelixNLS();

// The catalogue's text for (set, num), or `defaultText`.  The caller's errno
// is kept, and SIGUSR1 is blocked in the calling thread during the lookup.
// Texts are printf formats: a catalogue text is used only when it takes the
// same arguments as the default (positional forms such as "%2$s %1$d"
// included); otherwise the default is returned.
const char *CatGets(int set, int num, const char *defaultText);

// True when `text`, used as a printf format, consumes arguments of the same
// kinds at the same positions as `reference`, and stores nothing (%n).
bool catFormatCompatible(const char *text, const char *reference);

// The host's nl_langinfo, except that an empty or missing yes or no string
// (YESSTR, NOSTR) reads "yes" or "no".
const char *new_nl_langinfo(nl_item item);

// Locale item codes as the command channel carries them: YESSTR and NOSTR
// travel as 46 and 47, every other value as itself.
const int KOVA_NLS_YESSTR = 46;
const int KOVA_NLS_NOSTR = 47;
int LinuxToVorixNlsVal(int item);
int VorixToLinuxNlsVal(int item);

#endif
