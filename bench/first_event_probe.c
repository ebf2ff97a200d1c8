// Preloaded into the program by bench/run-memory to time the first statistics event.
// Writes "<name> <realtime ns>" lines to the file named by PROBE_LOG:
//   bridge  the first message from the page (its start-up code has run and it listens)
//   emit    a "torrent://stats" script handed to the web view
//   done    that script finished in the page
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef void (*ready_fn)(void*, void*, void*);
typedef void (*evaluate_fn)(void*, const char*, long, const char*, const char*, void*, ready_fn,
                            void*);
typedef void* (*finish_fn)(void*, void*, void**);
typedef char* (*to_json_fn)(void*, unsigned);

static void note(const char* name) {
    const char* path = getenv("PROBE_LOG");
    if (path == NULL) return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    FILE* file = fopen(path, "a");
    if (file == NULL) return;
    fprintf(file, "%s %lld\n", name, (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    fclose(file);
}

static void on_done(void* view, void* result, void* data) {
    (void)data;
    static finish_fn finish;
    if (finish == NULL) finish = (finish_fn)dlsym(RTLD_NEXT, "webkit_web_view_evaluate_javascript_finish");
    void* error = NULL;
    void* value = finish(view, result, &error);
    if (value != NULL) {
        void (*unref)(void*) = (void (*)(void*))dlsym(RTLD_DEFAULT, "g_object_unref");
        unref(value);
    }
    if (error != NULL) {
        void (*free_error)(void*) = (void (*)(void*))dlsym(RTLD_DEFAULT, "g_error_free");
        free_error(error);
    }
    note(error == NULL ? "done" : "failed");
}

void webkit_web_view_evaluate_javascript(void* view, const char* script, long length,
                                         const char* world, const char* source_uri,
                                         void* cancellable, ready_fn callback, void* data) {
    static evaluate_fn real;
    if (real == NULL) real = (evaluate_fn)dlsym(RTLD_NEXT, "webkit_web_view_evaluate_javascript");
    if (callback == NULL && strstr(script, "torrent://stats") != NULL) {
        note("emit");
        callback = on_done;
    }
    real(view, script, length, world, source_uri, cancellable, callback, data);
}

char* jsc_value_to_json(void* value, unsigned indent) {
    static to_json_fn real;
    static int seen;
    if (real == NULL) real = (to_json_fn)dlsym(RTLD_NEXT, "jsc_value_to_json");
    if (!seen) {
        seen = 1;
        note("bridge");
    }
    return real(value, indent);
}
