"""The measurements behind the README's video figures: time per stage of the frame loop, and how
closely the per-frame perplexity follows the amount of motion in the scene.

    python examples/video_measures.py /usr/share/doc/opencv-doc/examples/data/vtest.avi

Runs `python -m talvopy video` with its defaults (outputs in --out, or a temporary folder), then prints:
the summary line; the median time of each stage over the first and the last 80 frames; and,
per block of 50 frames, the mean perplexity beside the share of pixels that differ by more
than 30 grey levels from the video's median frame (people and other things that move), with
the correlation of the two over all frames but the first 20, when the model has seen little.
"""

from __future__ import annotations

import argparse
import tempfile

import numpy as np

from talvopy.video import VideoSettings, opencv, process_video, read_frames


def moving_share(path: str) -> np.ndarray:
    """Per frame, the share of pixels more than 30 grey levels off the median of every fifth frame."""
    cv2 = opencv()
    grey = np.array([cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)[::2, ::2] for frame in read_frames(path).frames])
    background = np.median(grey[::5], axis=0)
    share: np.ndarray = (np.abs(grey.astype(np.int16) - background) > 30).mean(axis=(1, 2))
    return share


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("video")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--block", type=int, default=50, help="frames per row of the motion table")
    parser.add_argument("--out", help="keep the command's outputs in this folder")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        run = process_video(args.video, args.out or scratch, VideoSettings(threads=args.threads), progress=False)
    print(run.summary())
    print("\nstage, median ms over the first / last 80 frames (frame 0 left out)")
    for stage, seconds in run.stages.items():
        first, last = (1e3 * float(np.median(part)) for part in (seconds[1:81], seconds[-80:]))
        print(f"  {stage:24s} {first:6.1f} / {last:6.1f}")

    share = moving_share(args.video)[: run.n_frames]
    perplexity = np.asarray(run.perplexity)
    print("\nframes      moving pixels   mean perplexity")
    for begin in range(0, run.n_frames, args.block):
        end = min(begin + args.block, run.n_frames)
        print(f"  {begin:4d}-{end - 1:<4d}    {100 * share[begin:end].mean():5.2f}%        "
              f"{perplexity[begin:end].mean():.3f}")
    if run.n_frames > 22:
        correlation = np.corrcoef(share[20:], perplexity[20:])[0, 1]
        print(f"correlation over frames 20-{run.n_frames - 1}: {correlation:.2f}")


if __name__ == "__main__":
    main()
