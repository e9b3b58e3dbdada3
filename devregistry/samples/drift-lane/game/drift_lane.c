/* Drift Lane: a small top-down racer, the development registry's native sample game.
 *
 * The game reads its race ("race.txt": version, laps, corners a lap) and its track
 * ("track.txt": the circuit's name, then one corner a line) from beside its own executable,
 * wherever it is started from. Left and right steer, up and down speed up and brake, Escape
 * or closing the window quits. The best lap and the number of runs are kept in
 * $XDG_DATA_HOME/drift-lane/save.txt (~/.local/share/drift-lane by default). It prints what
 * happens to standard output, a line at a time, so that a log of the run has it. */

#include <SDL.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
    width = 640,
    height = 480,
    road_width = 220,
    car_width = 26,
    car_length = 44,
    car_y = 380,         /* the car's nose on the screen; the road scrolls under it */
    corner_length = 700, /* distance (pixels) from one corner's apex to the next */
    max_corners = 200,
    band = 4 /* rows drawn at once */
};

struct race {
    char version[33];
    int laps;
    int corners;
};

struct track {
    char name[65];
    int count;
    double offset[max_corners]; /* the road centre's offset from the middle at each apex */
};

struct save {
    long runs;
    long best_lap_ms; /* 0: no lap finished yet */
};

/* The directory of this program's own file, with a final "/": from /proc/self/exe, or from
 * argv[0] when that names a path. Empty when neither works. */
static void own_directory(const char* argv0, char* out, size_t size) {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) {
        path[length] = '\0';
    } else if (argv0 != NULL && strchr(argv0, '/') != NULL && realpath(argv0, path) != NULL) {
        length = (ssize_t)strlen(path);
    } else {
        out[0] = '\0';
        return;
    }
    char* slash = strrchr(path, '/');
    slash[1] = '\0';
    snprintf(out, size, "%s", path);
}

static FILE* open_beside(const char* directory, const char* name) {
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s%s", directory, name) >= (int)sizeof path)
        return NULL;
    return fopen(path, "r");
}

/* "version V", "laps N" and "corners N", one a line; other lines are ignored. */
static int read_race(const char* directory, struct race* race) {
    FILE* file = open_beside(directory, "race.txt");
    if (file == NULL)
        return 0;
    memset(race, 0, sizeof *race);
    char line[128];
    while (fgets(line, sizeof line, file) != NULL) {
        if (sscanf(line, "version %32[0-9A-Za-z.+-]", race->version) == 1)
            continue;
        if (sscanf(line, "laps %d", &race->laps) == 1)
            continue;
        (void)sscanf(line, "corners %d", &race->corners);
    }
    fclose(file);
    return race->version[0] != '\0' && race->laps >= 1 && race->laps <= 99 && race->corners >= 2 &&
           race->corners <= max_corners;
}

/* The circuit's name, then lines "corner N left|right D degrees at S km/h": a lap takes the
 * first `corners` of them. */
static int read_track(const char* directory, int corners, struct track* track) {
    FILE* file = open_beside(directory, "track.txt");
    if (file == NULL)
        return 0;
    memset(track, 0, sizeof *track);
    char line[160];
    if (fgets(line, sizeof line, file) != NULL) {
        const size_t length = SDL_min(strcspn(line, "\r\n"), sizeof track->name - 1);
        memcpy(track->name, line, length);
        track->name[length] = '\0';
    }
    while (track->count < corners && fgets(line, sizeof line, file) != NULL) {
        int number = 0, degrees = 0, speed = 0;
        char side[8];
        if (sscanf(line, "corner %d %7s %d degrees at %d km/h", &number, side, &degrees, &speed) !=
                4 ||
            degrees < 0 || degrees > 180)
            break;
        const double reach = (road_width / 2.0 + 40.0) * degrees / 165.0;
        track->offset[track->count++] = strcmp(side, "left") == 0 ? -reach : reach;
    }
    fclose(file);
    return track->name[0] != '\0' && track->count == corners;
}

/* $XDG_DATA_HOME/drift-lane/ when that is an absolute path, else ~/.local/share/drift-lane/. */
static int save_directory(char* out, size_t size) {
    const char* data = getenv("XDG_DATA_HOME");
    const char* home = getenv("HOME");
    int written;
    if (data != NULL && data[0] == '/')
        written = snprintf(out, size, "%s/drift-lane", data);
    else if (home != NULL && home[0] == '/')
        written = snprintf(out, size, "%s/.local/share/drift-lane", home);
    else
        return 0;
    return written > 0 && (size_t)written < size;
}

/* Makes the directory and its missing parents, owner-only. */
static int make_directories(const char* path) {
    char partial[PATH_MAX];
    snprintf(partial, sizeof partial, "%s", path);
    for (char* at = partial + 1; *at != '\0'; ++at) {
        if (*at != '/')
            continue;
        *at = '\0';
        if (mkdir(partial, 0700) != 0 && errno != EEXIST)
            return 0;
        *at = '/';
    }
    return mkdir(partial, 0700) == 0 || errno == EEXIST;
}

static void read_save(struct save* save) {
    memset(save, 0, sizeof *save);
    char path[PATH_MAX];
    if (!save_directory(path, sizeof path - 16))
        return;
    strcat(path, "/save.txt");
    FILE* file = fopen(path, "r");
    if (file == NULL)
        return;
    char line[128];
    long value = 0;
    while (fgets(line, sizeof line, file) != NULL) {
        if (sscanf(line, "runs %ld", &value) == 1 && value >= 0)
            save->runs = value;
        else if (sscanf(line, "best_lap_ms %ld", &value) == 1 && value >= 0)
            save->best_lap_ms = value;
    }
    fclose(file);
}

/* Writes the save whole beside itself and renames it into place, so that a crash never
 * leaves half a save. */
static int write_save(const struct save* save, char* where, size_t size) {
    char directory[PATH_MAX - 32];
    if (!save_directory(directory, sizeof directory)) {
        errno = ENOENT; /* neither XDG_DATA_HOME nor HOME names a folder */
        return 0;
    }
    if (!make_directories(directory))
        return 0;
    char temporary[PATH_MAX];
    snprintf(temporary, sizeof temporary, "%s/save.txt.new", directory);
    snprintf(where, size, "%s/save.txt", directory);
    FILE* file = fopen(temporary, "w");
    if (file == NULL)
        return 0;
    const int printed =
        fprintf(file, "runs %ld\nbest_lap_ms %ld\n", save->runs, save->best_lap_ms) > 0;
    const int closed = fclose(file) == 0;
    if (!printed || !closed || rename(temporary, where) != 0) {
        unlink(temporary);
        return 0;
    }
    return 1;
}

/* The road centre's offset at a distance: eased from one apex to the next, round the lap. */
static double road_offset(const struct track* track, double distance) {
    const double lap = (double)corner_length * track->count;
    double at = distance - lap * SDL_floor(distance / lap);
    const int corner = (int)(at / corner_length);
    const double t = (at - corner * corner_length) / corner_length;
    const double eased = t * t * (3.0 - 2.0 * t);
    const double from = track->offset[corner % track->count];
    const double to = track->offset[(corner + 1) % track->count];
    return from + (to - from) * eased;
}

static void fill(SDL_Renderer* renderer, int x, int y, int w, int h, Uint32 rgb) {
    SDL_SetRenderDrawColor(renderer, (Uint8)(rgb >> 16), (Uint8)(rgb >> 8), (Uint8)rgb, 255);
    const SDL_Rect rect = {x, y, w, h};
    SDL_RenderFillRect(renderer, &rect);
}

/* A 3x5 pixel font for the few characters the dashboard shows. */
static const char* glyph(char c) {
    static const char* const digits[] = {"111101101101111", "010110010010111", "111001111100111",
                                         "111001111001111", "101101111001001", "111100111001111",
                                         "111100111101111", "111001001001001", "111101111101111",
                                         "111101111001111"};
    if (c >= '0' && c <= '9')
        return digits[c - '0'];
    switch (c) {
    case '/':
        return "001001010100100";
    case '.':
        return "000000000000010";
    case 'L':
        return "100100100100111";
    case 'A':
        return "010101111101101";
    case 'P':
        return "110101110100100";
    case 'B':
        return "110101110101110";
    case 'E':
        return "111100110100111";
    case 'S':
        return "111100111001111";
    case 'T':
        return "111010010010010";
    default:
        return "000000000000000";
    }
}

static void text(SDL_Renderer* renderer, int x, int y, int scale, const char* s, Uint32 rgb) {
    for (; *s != '\0'; ++s, x += 4 * scale) {
        const char* bits = glyph(*s);
        for (int i = 0; i < 15; ++i)
            if (bits[i] == '1')
                fill(renderer, x + (i % 3) * scale, y + (i / 3) * scale, scale, scale, rgb);
    }
}

static void seconds_text(char* out, size_t size, long ms) {
    snprintf(out, size, "%ld.%02ld", ms / 1000, (ms % 1000) / 10);
}

static void draw(SDL_Renderer* renderer, const struct track* track, double distance, double car_x,
                 int lap, int laps, long lap_ms, long best_ms) {
    for (int y = 0; y < height; y += band) {
        const double at = distance + (car_y - y);
        const int centre = (int)(width / 2 + road_offset(track, at));
        const int stripe = ((long)(at / 40.0) & 1) != 0;
        fill(renderer, 0, y, width, band, stripe ? 0x2f7d32 : 0x388e3c);
        fill(renderer, centre - road_width / 2 - 10, y, 10, band, stripe ? 0xd32f2f : 0xfafafa);
        fill(renderer, centre + road_width / 2, y, 10, band, stripe ? 0xd32f2f : 0xfafafa);
        fill(renderer, centre - road_width / 2, y, road_width, band, 0x555a60);
        if (((long)(at / 30.0) % 3) == 0)
            fill(renderer, centre - 3, y, 6, band, 0xf5f5f5);
    }
    const int x = (int)car_x - car_width / 2;
    fill(renderer, x - 4, car_y + 6, 5, 12, 0x111111);
    fill(renderer, x + car_width - 1, car_y + 6, 5, 12, 0x111111);
    fill(renderer, x - 4, car_y + car_length - 16, 5, 12, 0x111111);
    fill(renderer, x + car_width - 1, car_y + car_length - 16, 5, 12, 0x111111);
    fill(renderer, x, car_y, car_width, car_length, 0xc8702f);
    fill(renderer, x + 4, car_y + 10, car_width - 8, 9, 0x9ed0f0);
    fill(renderer, x + 3, car_y, 5, 3, 0xffd54f);
    fill(renderer, x + car_width - 8, car_y, 5, 3, 0xffd54f);

    char line[96], time[32], best[32];
    seconds_text(time, sizeof time, lap_ms);
    fill(renderer, 8, 8, 200, best_ms > 0 ? 62 : 36, 0x202225);
    snprintf(line, sizeof line, "LAP %d/%d %s", lap, laps, time);
    text(renderer, 16, 16, 4, line, 0xffffff);
    if (best_ms > 0) {
        seconds_text(best, sizeof best, best_ms);
        snprintf(line, sizeof line, "BEST %s", best);
        text(renderer, 16, 42, 4, line, 0xffd54f);
    }
}

int main(int argc, char** argv) {
    /* Whoever reads the output (a terminal, a log file) sees each line as it happens. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    char directory[PATH_MAX];
    own_directory(argv[0], directory, sizeof directory);
    struct race race;
    struct track track;
    if (directory[0] == '\0' || !read_race(directory, &race)) {
        fprintf(stderr, "Drift Lane: race.txt is missing or damaged beside the game: "
                        "reinstall the game\n");
        return 1;
    }
    printf("Drift Lane %s\n", race.version);
    /* The launch options a player set, in the log where they can see what reached the game. */
    for (int i = 1; i < argc; ++i)
        printf("Argument: %s\n", argv[i]);
    const char* mode = getenv("DRIFT_LANE_MODE");
    if (mode != NULL)
        printf("DRIFT_LANE_MODE=%s\n", mode);
    if (!read_track(directory, race.corners, &track)) {
        fprintf(stderr, "Drift Lane: track.txt is missing or damaged beside the game: "
                        "reinstall the game\n");
        return 1;
    }
    printf("Track: %s, %d corners a lap, %d laps\n", track.name, track.count, race.laps);

    struct save save;
    read_save(&save);
    if (save.best_lap_ms > 0)
        printf("Best lap so far: %ld.%03ld s\n", save.best_lap_ms / 1000, save.best_lap_ms % 1000);

    /* The game asks nothing of a desktop session: no screensaver inhibition over D-Bus. */
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "Drift Lane needs a display: %s\n", SDL_GetError());
        return 1;
    }
    /* Without a display SDL falls back to drawing where nobody sees it: unless asked for by
     * name, that is no place to play. */
    const char* driver = SDL_GetCurrentVideoDriver();
    if (getenv("SDL_VIDEODRIVER") == NULL &&
        (strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0)) {
        fprintf(stderr, "Drift Lane needs a display: neither DISPLAY nor WAYLAND_DISPLAY names "
                        "one\n");
        SDL_Quit();
        return 1;
    }
    char title[64];
    snprintf(title, sizeof title, "Drift Lane %s", race.version);
    SDL_Window* window =
        SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, 0);
    /* Drawn in software: the game must run where there is no GPU. */
    SDL_Renderer* renderer =
        window == NULL ? NULL : SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    if (renderer == NULL) {
        fprintf(stderr, "Drift Lane could not open its window: %s\n", SDL_GetError());
        if (window != NULL)
            SDL_DestroyWindow(window);
        SDL_Quit();
        return 1;
    }
    printf("Window open: %s, %dx%d, on %s\n", title, width, height, driver);

    const double lap_length = (double)corner_length * track.count;
    double distance = 0.0, speed = 0.0;
    double car_x = width / 2.0 + road_offset(&track, -car_length / 2.0);
    int lap = 1, finished = 0;
    Uint64 lap_start = SDL_GetTicks64(), last = lap_start;
    int running = 1;
    while (running) {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            if (event.type == SDL_QUIT)
                running = 0;
            else if (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE)
                running = 0;
        }
        const Uint64 now = SDL_GetTicks64();
        const double dt = SDL_min((double)(now - last), 50.0) / 1000.0;
        last = now;

        const Uint8* keys = SDL_GetKeyboardState(NULL);
        const int steer = (keys[SDL_SCANCODE_RIGHT] || keys[SDL_SCANCODE_D]) -
                          (keys[SDL_SCANCODE_LEFT] || keys[SDL_SCANCODE_A]);
        const double centre = width / 2.0 + road_offset(&track, distance - car_length / 2.0);
        const int on_road = SDL_fabs(car_x - centre) < road_width / 2.0;
        double top = on_road ? 620.0 : 220.0;
        if (keys[SDL_SCANCODE_UP] || keys[SDL_SCANCODE_W])
            top *= 1.25;
        if (keys[SDL_SCANCODE_DOWN] || keys[SDL_SCANCODE_S])
            top = 120.0;
        speed += SDL_max(SDL_min(top - speed, 400.0 * dt), -900.0 * dt);
        car_x = SDL_max(SDL_min(car_x + steer * 260.0 * dt, width - 20.0), 20.0);
        distance += speed * dt;

        if (!finished && distance >= lap * lap_length) {
            const long lap_ms = (long)(now - lap_start);
            const int best = save.best_lap_ms == 0 || lap_ms < save.best_lap_ms;
            if (best)
                save.best_lap_ms = lap_ms;
            printf("Lap %d of %d: %ld.%03ld s%s\n", lap, race.laps, lap_ms / 1000, lap_ms % 1000,
                   best ? " (best lap)" : "");
            lap_start = now;
            if (lap == race.laps) {
                finished = 1;
                printf("Race finished: keep driving, or press Escape to quit\n");
            } else {
                ++lap;
            }
        }
        draw(renderer, &track, distance, car_x, lap, race.laps,
             finished ? 0 : (long)(now - lap_start), save.best_lap_ms);
        SDL_RenderPresent(renderer);
        SDL_Delay(16);
    }
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();

    ++save.runs;
    char where[PATH_MAX];
    if (write_save(&save, where, sizeof where))
        printf("Saved to %s\n", where);
    else
        fprintf(stderr, "Drift Lane could not write its save: %s\n", strerror(errno));
    printf("Thanks for playing!\n");
    return 0;
}
