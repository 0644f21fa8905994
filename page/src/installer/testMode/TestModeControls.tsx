import { AlertDialog, Button, Flex, TextField } from '@radix-ui/themes';
import { useEffect, useRef, useState } from 'react';
import { MACHINE_UID_FALLBACK, machineFacts } from '../../services/machineFacts';
import { installerStore } from '../installerStore';
import { debugTestStore } from './debugTestStore';
import './testMode.css';

// The test mode is for the team's testers only: its texts are fixed and not translated.
const texts = {
  button: 'Debug',
  title: '测试',
  userId: 'UserID: ',
  placeholder: '测试服务器URL',
  leave: '退出测试',
  confirm: '确定',
};

function TestDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const storedUrl = debugTestStore((state) => state.debugServerUrl);
  const [url, setUrl] = useState(storedUrl ?? '');
  const [machineUid, setMachineUid] = useState(MACHINE_UID_FALLBACK);
  const [wasOpen, setWasOpen] = useState(open);
  if (open !== wasOpen) {
    setWasOpen(open);
    // Each opening starts from the stored address, not from what was typed and left.
    if (open) setUrl(debugTestStore.getState().debugServerUrl ?? '');
  }

  useEffect(() => {
    if (!open) return;
    let current = true;
    void machineFacts.loadMachineUid().then((uid) => current && setMachineUid(uid));
    return () => {
      current = false;
    };
  }, [open]);

  return (
    <AlertDialog.Root open={open} onOpenChange={onOpenChange}>
      <AlertDialog.Content data-testid="debug-dialog" maxWidth="450px">
        <AlertDialog.Title>{texts.title}</AlertDialog.Title>
        <AlertDialog.Description data-testid="debug-user-id" size="2" my="2" className="selectable">
          {texts.userId}
          {machineUid}
        </AlertDialog.Description>
        <TextField.Root
          data-testid="debug-url"
          placeholder={texts.placeholder}
          aria-label={texts.placeholder}
          value={url}
          onChange={(event) => setUrl(event.target.value)}
        />
        <Flex gap="3" mt="3" justify="end">
          <AlertDialog.Cancel>
            <Button
              data-testid="debug-leave"
              variant="soft"
              onClick={() => debugTestStore.getState().removeDebugTest()}
            >
              {texts.leave}
            </Button>
          </AlertDialog.Cancel>
          <AlertDialog.Action>
            <Button
              data-testid="debug-confirm"
              variant="solid"
              onClick={() => debugTestStore.getState().setDebugServerUrl(url)}
            >
              {texts.confirm}
            </Button>
          </AlertDialog.Action>
        </Flex>
      </AlertDialog.Content>
    </AlertDialog.Root>
  );
}

/** The "Debug" button and its dialog, shown while the test mode is on and no installation has started. */
export function TestModeControls() {
  const debugTest = debugTestStore((state) => state.debugTest);
  const idle = installerStore((state) => state.step === 'none');
  const [open, setOpen] = useState(false);
  const wasOn = useRef(debugTest);

  useEffect(() => {
    // The gesture opens the dialog at once; a page that starts in test mode does not.
    if (debugTest && !wasOn.current) setOpen(true);
    wasOn.current = debugTest;
  }, [debugTest]);

  if (!debugTest || !idle) return null;
  return (
    <>
      <button type="button" data-testid="debug-button" className="debug-button" onClick={() => setOpen(true)}>
        {texts.button}
      </button>
      <TestDialog open={open} onOpenChange={setOpen} />
    </>
  );
}
