import { LightningBoltIcon } from '@radix-ui/react-icons';
import { Box, Flex, Progress, Text } from '@radix-ui/themes';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { type StoreApi, useStore } from 'zustand';
import { formatBytes, type TextKey } from '../../services/localisation';
import type { InstallerStep } from '../controller';
import { focusMainControlIfLost } from '../frame/focus';
import { MessageDialog, WarningIcon } from '../frame/MessageDialog';
import { quitStore } from '../frame/quitStore';
import { downloadPercentage, type InstallActionState } from '../installAction';
import { installerStore } from '../installerStore';
import { Carousel } from './Carousel';

const stepTexts: Partial<Record<InstallerStep, TextKey>> = {
  info: 'hint_installer_step_info',
  download: 'hint_installer_step_download',
  verify_file: 'hint_installer_step_verify_file',
  install: 'hint_installer_step_install',
  clean: 'hint_installer_step_clean',
};

/** The running installation that the welcome screen started, its failures and its Retry. */
export function ProgressScreen({ action, onSuccess }: { action: StoreApi<InstallActionState>; onSuccess: () => void }) {
  const { t } = useTranslation();
  const error = useStore(action, (state) => state.error);
  const running = useStore(action, (state) => state.running);
  const step = installerStore((state) => state.step);
  return (
    <Flex data-screen="start" data-drag-region direction="column" justify="end" flexGrow="1" pb="5">
      <Carousel />
      <StepProgress action={action} step={step} />
      <MessageDialog
        testId="failure-dialog"
        initialFocus="center"
        open={error !== undefined}
        title={t('install_faild')}
        message={error}
        icon={<WarningIcon />}
        center={{
          label: t('retry'),
          // Inert once pressed: the dialog is still there while it fades out.
          disabled: running,
          action: () => void action.getState().install(onSuccess),
        }}
        right={{ label: t('quit'), variant: 'outline', color: 'gray', action: () => quitStore.getState().quit() }}
      />
    </Flex>
  );
}

/**
 * The step's bar and labels. Each part follows only the figure it shows: the
 * bar its percentage, the speed label the speed, the spoken percentage its
 * tenth. Rendering the whole group for every frame of a download cost the web
 * process more than taking in the messages.
 *
 * Each step is spoken once, as the name of its new bar, which takes the
 * focus; the label under it is the same text for the eye, so it is no live
 * region. The web engine tells assistive technology nothing when the text
 * inside an element changes, only when an element comes or goes: so each
 * tenth is a new paragraph inside a live region, which a screen reader speaks
 * as the region gains it.
 */
function StepProgress({ action, step }: { action: StoreApi<InstallActionState>; step: InstallerStep }) {
  const { t } = useTranslation();
  const stepText = stepTexts[step];
  if (!stepText) return null;
  return (
    <Box px="6">
      <StepBar key={step} action={action} step={step} label={t(stepText)} />
      <Flex justify="between" align="center">
        <Text data-testid="step-label" as="p" size="2">
          {t(stepText)}
        </Text>
        {step === 'download' && <SpeedLabel action={action} />}
      </Flex>
      <SpokenPercentage action={action} />
    </Box>
  );
}

interface StepPartProps {
  action: StoreApi<InstallActionState>;
  step: InstallerStep;
}

type BarPhase = 'no value' | 'running' | 'full';

/** Where the bar is: without a value (also for one it cannot show), between 0 and 99, or full. */
function barPhase(percentage: number | undefined): BarPhase {
  if (percentage === undefined || !(percentage >= 0 && percentage <= 100)) return 'no value';
  return percentage === 100 ? 'full' : 'running';
}

/**
 * The bar. React renders it when its phase or the step changes; while it runs,
 * each frame's percentage is written straight into what the bar renders for
 * a value. Rendering the bar for every percentage of a download cost the web
 * process about a tenth of a core beside the download and the hashing.
 */
function StepBar({ action, step, label }: StepPartProps & { label: string }) {
  const bar = useRef<HTMLDivElement>(null);
  // Subscribed for the phase alone: a new phase renders the bar again.
  useStore(action, (state) => barPhase(downloadPercentage(step, state.progress)));
  const percentage = downloadPercentage(step, action.getState().progress);
  useLayoutEffect(() => {
    const show = (state: InstallActionState) => {
      const next = downloadPercentage(step, state.progress);
      if (bar.current !== null && next !== undefined && barPhase(next) === 'running') {
        showRunningValue(bar.current, next);
      }
    };
    // A message between the render and this subscription is shown too.
    show(action.getState());
    return action.subscribe(show);
  }, [action, step]);
  // The bar is the screen's one control to be on: a screen reader says what
  // it shows. It takes the focus from the button that started the
  // installation, and from the bar of the step before.
  useEffect(focusMainControlIfLost, []);
  return (
    <Progress
      ref={bar}
      data-testid="progress"
      data-main-control
      tabIndex={-1}
      className="step-bar"
      size="3"
      my="1"
      value={percentage}
      aria-label={label}
      aria-valuetext={percentage === undefined ? undefined : `${percentage}%`}
    />
  );
}

/**
 * What the bar renders for a value it shows: the fill (a custom property the
 * theme scales the indicator by), the value for assistive technology, and the
 * value attributes of the bar and its indicator.
 */
function showRunningValue(root: HTMLElement, percentage: number) {
  const value = String(percentage);
  if (root.getAttribute('aria-valuenow') === value) return;
  root.style.setProperty('--progress-value', value);
  root.setAttribute('aria-valuenow', value);
  root.setAttribute('aria-valuetext', `${value}%`);
  root.setAttribute('data-value', value);
  root.querySelector('.rt-ProgressIndicator')?.setAttribute('data-value', value);
}

function SpeedLabel({ action }: { action: StoreApi<InstallActionState> }) {
  const speed = useStore(action, (state) => state.progress?.transferSpeed ?? 0);
  return (
    <Flex align="center" gap="1">
      <LightningBoltIcon className="speed-icon" aria-hidden="true" />
      <Text data-testid="speed" as="p" size="2">
        {`${formatBytes(speed, 1)}/s`}
      </Text>
    </Flex>
  );
}

/** Each tenth the downloads reach, spoken once. */
function SpokenPercentage({ action }: { action: StoreApi<InstallActionState> }) {
  const reached = useStore(action, (state) => state.reachedTenth);
  // A tenth reached before this run's bar came was spoken in its own run.
  const [reachedBefore] = useState(reached);
  return (
    <div data-testid="spoken-percentage" className="visually-hidden" aria-live="polite">
      {reached !== reachedBefore && <p key={reached}>{`${reached}%`}</p>}
    </div>
  );
}
