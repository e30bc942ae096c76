// The administrators' edit pages as farmview wrote them (saved by the pages test), opened in
// the Debian chromium: the weekly schedule grid's day and hour buttons toggle their boxes, and
// each page gets a screenshot.
//   node grid.mjs <folder with server-edit.html and server-group.html>
import { chromium } from 'playwright-core';

const [folder] = process.argv.slice(2);
const fail = (what) => { console.log('FAIL ' + what); process.exit(1); };

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  await page.goto('file://' + folder + '/server-edit.html');
  const boxes = (d) => page.$$eval('input[name^="row' + d + '_"]', (b) => b.map((x) => x.checked));
  const sundayBefore = await boxes(0);
  await page.click('button[name="day0"]');
  const sundayAfter = await boxes(0);
  if (sundayAfter.some((c) => c === sundayBefore[0])) fail('day button toggles the whole day ' + sundayAfter);
  if (page.url().indexOf('server-edit.html') < 0) fail('the day button submitted the form');
  const hour = async () => page.$$eval('input[name$="_5"]', (b) => b.map((x) => x.checked));
  const sundayFive = (await hour())[0];
  await page.click('button[name="hour5"]');
  if ((await hour()).some((c) => c === sundayFive)) fail('hour button toggles the column');
  await page.screenshot({ path: folder + '/server-edit.png', fullPage: true });
  console.log('ok grid');
  await page.goto('file://' + folder + '/server-group.html');
  if (!(await page.$('select#removeList'))) fail('group members');
  await page.screenshot({ path: folder + '/server-group.png', fullPage: true });
  console.log('ok group page');
} finally {
  await browser.close();
}
