/* A host's own functions that happen to bear names the library exports.
 * This file includes none of the library's headers, as a host's unrelated
 * code would not. */
int host_iterator_calls = 0;
int host_tone_callback_calls = 0;

void iterator(void *list, void *context) {
    (void)list;
    (void)context;
    ++host_iterator_calls;
}

int tone_callback(void) { return ++host_tone_callback_calls; }
