# vdft in container mode: the daemon as an unprivileged user, its configuration directory in
# a volume. Service management and self-update are off in a container (VDFT_CONTAINER);
# update by pulling a newer image and recreating the container.
#
#   podman build --format docker -t vdft --build-arg VDFT_VERSION=1.4.0 .
#   podman volume create vdft-config
#   podman run -d --name vdft --restart unless-stopped -v vdft-config:/home/vdft/.veldrift vdft
#   podman exec -it vdft vdft login
#   podman exec vdft vdft connect "My tunnel" --detach --save
#   podman healthcheck run vdft
#
# Readiness probe for an orchestrator: the daemon's metrics endpoint (off by default) answers
# GET /ready with 200 while every tunnel is live and 503 otherwise, and GET /metrics in the
# Prometheus text format. Turn it on in the volume's settings and restart; it listens inside
# the container, so publish the port only to where the probe comes from, since the endpoint
# shows tunnel names and traffic counters without asking for a token:
#
#   podman exec vdft vdft config set metrics 0.0.0.0:9464
#   podman restart vdft
#   (probe: httpGet path /ready port 9464; scrape: /metrics)
#
# The release command builds the program and its Debian package; the image installs that
# package, so the runtime libraries come from the distribution as for any other install.
# --format docker keeps the HEALTHCHECK (the OCI image format has no place for it). The
# daemon runs as uid 10001, gid 10001 (user and group "vdft"): a directory bind-mounted as
# the volume must be writable by that id. scripts/container-check.sh builds and runs this image.

FROM docker.io/library/debian:12 AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      build-essential cmake ninja-build ccache pkg-config ca-certificates dpkg-dev zip \
      libasio-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev libspdlog-dev \
      libutf8proc-dev libzip-dev libbrotli-dev zlib1g-dev libc-ares-dev libcpp-httplib-dev
WORKDIR /src
COPY . .
ARG VDFT_VERSION=0.0.0
# The source tree has no git history here: pass the release's commit time for a build that
# matches the published files byte for byte.
ARG SOURCE_DATE_EPOCH=1
# The compiler cache lives in a build cache mount: a rebuild compiles only what changed, and
# nothing of it reaches an image. A few builds' worth, not ccache's default 5 GB: the mount
# outlives every image.
RUN --mount=type=cache,id=vdft-ccache,target=/root/.cache/ccache \
    CCACHE_MAXSIZE=100M SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" JOBS="$(nproc)" VDFT_RELEASE_BUILD=/build VDFT_DIST=/dist \
      bash scripts/release.sh "$VDFT_VERSION"

FROM docker.io/library/debian:12-slim
# The package is bind-mounted from the build stage for this one step: copied in, it would
# stay in a layer of the image even after the step deleted it.
RUN --mount=type=bind,from=build,source=/dist,target=/tmp/dist \
    apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ca-certificates /tmp/dist/vdft_*_amd64.deb \
 && rm -rf /var/lib/apt/lists/* \
 && groupadd --gid 10001 vdft \
 && useradd --uid 10001 --gid 10001 --no-log-init --create-home --home-dir /home/vdft --shell /usr/sbin/nologin vdft \
 && install -d -m 0700 -o vdft -g vdft /home/vdft/.veldrift
ENV VDFT_CONTAINER=1 HOME=/home/vdft
VOLUME ["/home/vdft/.veldrift"]
USER vdft
WORKDIR /home/vdft
ENTRYPOINT ["vdft"]
CMD ["daemon"]
HEALTHCHECK --interval=30s --timeout=10s --start-period=10s --retries=3 CMD ["vdft", "daemon", "health"]
