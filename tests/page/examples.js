'use strict';
// The contract's example briefs and a few more that stress the page, rendered with the real
// SonvellaAgent into a folder.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

function contractExamples(sourceDir) {
  const contract = fs.readFileSync(
    path.join(sourceDir, 'desktop-app/resources/skills/daily-audio-brief/references/contract.md'), 'utf8');
  const blocks = [...contract.matchAll(/```json\n([^`]*)```/g)].map((m) => JSON.parse(m[1]));
  if (blocks.length !== 2) throw new Error(`contract.md has ${blocks.length} JSON examples, expected 2`);
  return { complete: blocks[0], partial: blocks[1] };
}

const HOSTILE = `<script>alert("x")</script> & 'q' </style><img src=x onerror=alert(1)> {{TITLE}}`;

function hostileBrief(complete) {
  const brief = structuredClone(complete);
  brief.title = HOSTILE;
  brief.brandName = '<b>声迹</b>';
  brief.introduction = HOSTILE;
  brief.recordings[0].label = HOSTILE;
  brief.sections[0].entries[0].title = HOSTILE;
  brief.sections[0].entries[0].body = `${HOSTILE}\n第二行`;
  brief.sections[0].entries[0].uncertainty = HOSTILE;
  return brief;
}

function emptyBrief(complete) {
  return {
    schemaVersion: 1, date: complete.date, timeZone: complete.timeZone, title: '今天还没有录音',
    coverage: { expectedRecordings: 0, processedRecordings: 0, totalAudioSeconds: 0, processedAudioSeconds: 0, complete: true, issues: [] },
    recordings: [], sections: [],
  };
}

// A long day: every section, long bodies that fold, a recording past an hour.
function longBrief(complete) {
  const brief = structuredClone(complete);
  const body = '这是一段很长的记录。'.repeat(70);
  for (const section of brief.sections) {
    if (section.kind !== 'suggestions') section.entries[0].body = body;
  }
  return brief;
}

// Text that cannot wrap at spaces: Latin URLs and words in every column, the longest title and
// brand name allowed, and a label that opens a right-to-left override.
const LONG_WORD = 'Pneumonoultramicroscopicsilicovolcanoconiosis';
const RIGHT_TO_LEFT_OVERRIDE = '\u202E';
function latinBrief(complete) {
  const brief = structuredClone(complete);
  brief.title = LONG_WORD.repeat(5).slice(0, 200);
  brief.brandName = 'Sonvellarecordingcompanionforeverydayuse'.slice(0, 40);
  brief.introduction = `See https://example.com/${'notes/'.repeat(40)}index.html for the day.`;
  brief.recordings[0].label = `https://example.com/${'recordings/'.repeat(12)}`.slice(0, 160);
  brief.recordings[1].label = `${RIGHT_TO_LEFT_OVERRIDE}river walk`;
  for (const section of brief.sections) {
    for (const entry of section.entries) {
      entry.title = LONG_WORD.repeat(4).slice(0, 180);
      entry.body = `Link: https://example.com/${'a'.repeat(300)}?q=${LONG_WORD} and ${LONG_WORD.repeat(3)}.`;
    }
  }
  return brief;
}

function renderAll(agent, sourceDir, folder) {
  const { complete, partial } = contractExamples(sourceDir);
  const briefs = {
    complete, partial, hostile: hostileBrief(complete), empty: emptyBrief(complete), long: longBrief(complete),
    latin: latinBrief(complete),
  };
  const pages = {};
  for (const [name, brief] of Object.entries(briefs)) {
    const input = path.join(folder, `${name}.json`);
    const output = path.join(folder, `${name}.html`);
    fs.writeFileSync(input, JSON.stringify(brief, null, 2));
    execFileSync(agent, ['render-brief', '--input', input, '--output', output], { stdio: ['ignore', 'ignore', 'inherit'] });
    pages[name] = { file: output, brief };
  }
  return pages;
}

module.exports = { contractExamples, renderAll, HOSTILE };
