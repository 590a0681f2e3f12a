"""The web demo (examples/web_demo) in headless Chromium: a burst fired from the page is
admitted up to the endpoint's limit and denied beyond it, each endpoint keeps its own budget,
and the page counts and draws both verdicts and shows the last answer's RateLimit headers.

The demo runs as its own process on a free loopback port against the test redis-server;
the browser reaches nothing else. The page is left in examples/web_demo/screenshot.png.
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
import redis
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.webdriver import WebDriver
from selenium.webdriver.support.ui import WebDriverWait

from support import RedisServer
from support.redis_server import free_loopback_port, port_accepts

DEMO = Path(__file__).resolve().parent.parent / "examples" / "web_demo"
SCREENSHOT = DEMO / "screenshot.png"
START_TIMEOUT_S = 30.0
BURST_TIMEOUT_S = 30.0
CHROMIUM_FLAGS = (
    "--headless=new",
    "--no-sandbox",
    "--disable-dev-shm-usage",
    "--window-size=1100,900",
    # Nothing of Chromium's own that would reach past loopback.
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-default-apps",
    "--disable-extensions",
    "--disable-sync",
    "--no-first-run",
)
# Canvas pixels of each verdict's colour in a band of rows (one endpoint's lane).
COUNT_PIXELS = """
const [top, bottom] = arguments;
const canvas = document.getElementById("chart");
const data = canvas.getContext("2d").getImageData(0, top, canvas.width, bottom - top).data;
const counts = { allowed: 0, denied: 0 };
for (let i = 0; i < data.length; i += 4) {
  const rgb = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
  if (rgb === 0x2e9d4b) counts.allowed += 1;
  if (rgb === 0xd43f3a) counts.denied += 1;
}
return counts;
"""
SEARCH_LANE = (20, 110)
PROFILE_LANE = (110, 200)


@pytest.fixture
def demo(redis_server: RedisServer, redis_db: redis.Redis) -> Iterator[str]:
    """The demo's URL, served by `examples/web_demo/app.py` in a process of its own."""
    port = free_loopback_port()
    process = subprocess.Popen(
        [sys.executable, str(DEMO / "app.py"),
         "--redis-url", f"redis://{redis_server.host}:{redis_server.port}/0", "--http-port", str(port)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
    )  # fmt: skip
    try:
        deadline = time.monotonic() + START_TIMEOUT_S
        while not port_accepts("127.0.0.1", port, timeout=0.2):
            if process.poll() is not None or time.monotonic() > deadline:
                process.kill()
                output = process.communicate()[0].decode(errors="replace")
                pytest.fail(f"the web demo did not come up on port {port}:\n{output}")
            time.sleep(0.05)
        yield f"http://127.0.0.1:{port}/"
    finally:
        process.terminate()
        try:
            process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()


@pytest.fixture
def browser(monkeypatch: pytest.MonkeyPatch) -> Iterator[WebDriver]:
    """Debian's chromium through its chromium-driver, headless."""
    # Selenium must use the system's browser and driver, never look for others online.
    monkeypatch.setenv("SE_OFFLINE", "true")
    chromium, chromedriver = shutil.which("chromium"), shutil.which("chromedriver")
    assert chromium and chromedriver, "install the apt packages chromium and chromium-driver (tools/setup.sh)"
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in CHROMIUM_FLAGS:
        options.add_argument(flag)
    driver = webdriver.Chrome(options=options, service=Service(executable_path=chromedriver))
    try:
        yield driver
    finally:
        driver.quit()


def burst(browser: WebDriver, endpoint: str, count: int) -> None:
    """Clicks the endpoint's burst button and waits until the page has every answer."""
    field = browser.find_element(By.ID, "count")
    field.clear()
    field.send_keys(str(count))
    browser.find_element(By.ID, f"burst-{endpoint}").click()
    WebDriverWait(browser, BURST_TIMEOUT_S).until(
        lambda driver: driver.find_element(By.ID, "status").text == f"sent {count} to /api/{endpoint}"
    )


def counts(browser: WebDriver, endpoint: str) -> tuple[int, int]:
    allowed = browser.find_element(By.ID, f"{endpoint}-allowed").text
    denied = browser.find_element(By.ID, f"{endpoint}-denied").text
    return int(allowed), int(denied)


def test_a_burst_is_denied_beyond_the_limit_and_the_page_shows_it(demo: str, browser: WebDriver) -> None:
    browser.get(demo)

    burst(browser, "search", 8)
    assert counts(browser, "search") == (5, 3)
    last = browser.find_element(By.ID, "last").text.splitlines()
    assert last[:2] == ["GET /api/search -> 429", 'RateLimit-Policy: "search";q=5;w=10']
    assert re.fullmatch(r'RateLimit: "search";r=0;t=(10|9)', last[2]), last
    retry_after = re.fullmatch(r"Retry-After: (\d+)", last[3])
    assert retry_after is not None and 1 <= int(retry_after[1]) <= 10, last

    # /api/profile has a budget of its own: a bucket of 10.
    burst(browser, "profile", 8)
    assert counts(browser, "profile") == (8, 0)
    assert counts(browser, "search") == (5, 3)
    last = browser.find_element(By.ID, "last").text.splitlines()
    assert last[:2] == ["GET /api/profile -> 200", 'RateLimit-Policy: "profile";q=10;w=5']
    assert re.fullmatch(r'RateLimit: "profile";r=\d+;t=\d+', last[2]), last
    assert len(last) == 3

    search_pixels = browser.execute_script(COUNT_PIXELS, *SEARCH_LANE)
    profile_pixels = browser.execute_script(COUNT_PIXELS, *PROFILE_LANE)
    assert search_pixels["allowed"] > 0 and search_pixels["denied"] > 0
    assert profile_pixels["allowed"] > 0 and profile_pixels["denied"] == 0

    # Everything the page loaded came from the demo itself.
    loaded = browser.execute_script('return performance.getEntriesByType("resource").map((entry) => entry.name);')
    assert loaded and all(name.startswith(demo) for name in loaded), loaded

    browser.save_screenshot(str(SCREENSHOT))
